#include "engine/Pipeline.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <optional>
#include <vector>

#include "engine/LaneUnkelve.h"
#include "format/Compress.h"
#include "format/Crypt.h"
#include "platform/Console.h"
#include "platform/Threads.h"

namespace Kelve {

namespace {

// The pieces the cipher works on, and that zlib takes in or gives out.
constexpr std::size_t kPiece = 61440;
// deflate's output buffers, and the pieces of a kelved body read for inflate.
constexpr std::size_t kZlibBuffer = 65536;
// A file up to this size (a kelved file: its body) runs on the calling thread
// alone, piece by piece: the side threads' hand-overs would cost what they
// save, and a batch runs such files side by side on its workers anyway.
// Measured on 300 files of 96 to 400 KiB: in line up to 60 KiB, 256 KiB or
// 1 MiB gave the same times, on one CPU and on eight.
constexpr std::uint64_t kInlineSize = 256u << 10;
// A body this share of the size from which one is inflated on lanes, or
// more, is inflated on lanes also where its length field gives that size.
constexpr std::uint64_t kPeekShare = 256;
// Pieces in flight on each side of zlib: enough that no thread waits on
// another, few enough that memory stays small.
constexpr std::size_t kDepth = 8;
// At most this many for a large file's reads, some 8 MiB, and as many for
// its writes: its encoder hands out a round's bytes at once.
constexpr std::size_t kWideDepth = 136;
// The stack of a side thread: its jobs read, write and encipher pieces that
// live elsewhere, so it needs little.
constexpr std::size_t kSideStack = 512u << 10;

// A job posted to a lane, to be waited for: on its side worker, or none
// when the lane runs its jobs in line (it has run already). A job of one
// lane that waits for a job of the other holds its ticket, which names the
// side worker, never the lane, so a job never reaches a lane that is gone.
struct Ticket {
  SideWorker* worker = nullptr;
  std::uint64_t number = 0;
  void Wait() const {
    if (worker != nullptr) worker->WaitFor(number);
  }
};

struct Piece {
  explicit Piece(std::size_t capacity = kPiece) : bytes(capacity) {}
  std::vector<std::uint8_t> bytes;
  std::size_t size = 0;
  bool ok = true;
  std::uint16_t start = 0;  // the cipher's register at its first byte, where it is enciphered apart
  Ticket job;               // the job that last used it
  std::span<std::uint8_t> used() { return {bytes.data(), size}; }
  bool full() const { return size == bytes.size(); }
};

using Pieces = std::vector<Piece>;

// How many pieces of `capacity` a pass reads before it takes any: enough for
// `bytes` and one more read that finds the end, at most `depth`.
std::size_t FirstReads(std::uint64_t bytes, std::size_t capacity, std::size_t depth = kDepth) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(depth, bytes / capacity + 1));
}

// A set of at least `depth` pieces of one capacity, made on first use and
// handed out empty.
Pieces& Fresh(std::unique_ptr<Pieces>& kept, std::size_t capacity, std::size_t depth = kDepth) {
  if (!kept) kept = std::make_unique<Pieces>();
  while (kept->size() < depth) kept->emplace_back(capacity);
  for (Piece& piece : *kept) {
    piece.size = 0;
    piece.ok = true;
    piece.job = {};
  }
  return *kept;
}

// Lets go of the pieces beyond the usual depth that a large file took.
void LetGoExtra(Pieces& pieces) {
  if (pieces.size() > kDepth) pieces.resize(kDepth);
}

// One thread's jobs for one pass: on its side thread for a stream of more
// than one piece, in line otherwise, where a hand-over would cost more than
// it saves, and also when the side thread cannot be started.
class Lane {
 public:
  Lane(SideWorker& worker, bool offload) : worker_(worker), offload_(offload && worker.Start()) {
    worker_.ClearFault();
  }

  // Runs or queues a job. A job run in line that throws throws here, and
  // counts as never posted.
  Ticket Post(std::function<void()> job) {
    if (!offload_) {
      job();
      return {};
    }
    worker_.Post(std::move(job));
    last_ = {&worker_, worker_.Posted()};
    return last_;
  }
  // Waits for every job posted to this lane.
  void WaitForAll() const { last_.Wait(); }
  // The fault of a job of this pass that threw on the side thread.
  Cause Fault() const { return offload_ ? worker_.Fault() : Cause::None; }

 private:
  SideWorker& worker_;
  const bool offload_;
  Ticket last_;
};

// The further lanes that a large file's pieces are enciphered on, beside the
// pass's own, each with a cipher of its own; none for any other file. Their
// jobs are waited for when it goes, which must be before the pass goes.
class MoreCiphers {
 public:
  MoreCiphers(Workers& workers, bool wanted) {
    if (!wanted) return;
    lanes_.reserve(workers.moreCiphers.size());
    for (SideWorker& worker : workers.moreCiphers) {
      lanes_.emplace_back(worker, true);
      ciphers_.emplace_back(Crypt::DefaultKey(), Crypt::Mode::Encipher);
    }
  }
  ~MoreCiphers() { WaitForAll(); }
  MoreCiphers(const MoreCiphers&) = delete;
  MoreCiphers& operator=(const MoreCiphers&) = delete;

  bool Any() const { return !lanes_.empty(); }
  // The lane and the cipher of the next piece: the pass's own, then each
  // of these, in turn.
  struct Turn {
    Lane& lane;
    Crypt::CipherStream& cipher;
  };
  Turn Next(Lane& own, Crypt::CipherStream& ownCipher) {
    const std::size_t turn = turn_++ % (lanes_.size() + 1);
    if (turn == 0) return {own, ownCipher};
    return {lanes_[turn - 1], ciphers_[turn - 1]};
  }
  void WaitForAll() const {
    for (const Lane& lane : lanes_) lane.WaitForAll();
  }
  Cause Fault() const {
    for (const Lane& lane : lanes_)
      if (const Cause fault = lane.Fault(); fault != Cause::None) return fault;
    return Cause::None;
  }

 private:
  std::vector<Lane> lanes_;
  std::vector<Crypt::CipherStream> ciphers_;
  std::size_t turn_ = 0;
};

}  // namespace

// The pieces read from a plain file, read from a kelved body, and written;
// and zlib's state for each direction, whose tables (a quarter of a MiB to
// deflate) are allocated once for the engine rather than once a file.
struct PassBuffers {
  std::unique_ptr<Pieces> plainPieces;
  std::unique_ptr<Pieces> bodyPieces;
  std::unique_ptr<Pieces> outputPieces;
  std::unique_ptr<Compress::Deflater> deflater;
  std::unique_ptr<Compress::Inflater> inflater;
};

namespace {

// A zlib stage of the engine's, made on first use and started anew for each
// stream after that.
template <typename Stage, typename... Arguments>
Stage& Restarted(std::unique_ptr<Stage>& kept, Arguments... arguments) {
  if (kept)
    kept->Restart(arguments...);
  else
    kept = std::make_unique<Stage>(arguments...);
  return *kept;
}

// One run of the stages over one file: the lane of the reads and writes,
// the lane of the byte cipher, the cipher itself, and the pieces of the
// output, which the calling thread fills and the files lane writes in order.
// The destructor waits for every job of both lanes before any member goes,
// so no job outlives what it works on, whatever the order of the members;
// and jobs wait for one another by their tickets alone. The same set-up
// serves both directions; only the cipher's mode differs.
class Pass {
 public:
  // `depth` output pieces in flight; more than kDepth are let go once the
  // pass is over.
  Pass(Workers& workers, bool offload, Crypt::Mode mode, const WriteFunction& write, std::size_t depth = kDepth)
      : files(workers.files, offload),
        ciphers(workers.cipher, offload),
        cipher(Crypt::DefaultKey(), mode),
        output_(Fresh(workers.buffers->outputPieces, kPiece, depth)),
        depth_(depth),
        write_(write) {}
  ~Pass() {
    Finish();
    LetGoExtra(output_);
  }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  // Waits until every job of the pass has run.
  void Finish() const {
    files.WaitForAll();
    ciphers.WaitForAll();
  }

  // The first fault of the jobs of either lane, then a failed write.
  Cause Fault() const {
    if (const Cause fault = files.Fault(); fault != Cause::None) return fault;
    if (const Cause fault = ciphers.Fault(); fault != Cause::None) return fault;
    return failed_ ? Cause::CreateFile : Cause::None;
  }
  bool WriteFailed() const { return failed_; }

  // The output piece being filled.
  Piece& Current() { return output_[sent_ % depth_]; }

  // Hands the current output piece on, deciphered first when `decipher`
  // says so, and makes the next one free to fill; where there is no writer,
  // it is only let go. A failed write stops the ones after it.
  void Send(bool decipher) {
    Piece& piece = Current();
    if (write_) {
      Ticket ciphered;
      if (decipher) ciphered = ciphers.Post([this, &piece] { cipher.Run(piece.used(), piece.bytes.data()); });
      piece.job = files.Post([this, &piece, ciphered] {
        ciphered.Wait();
        if (!failed_ && !write_(piece.used())) failed_ = true;
      });
    }
    Piece& next = output_[++sent_ % depth_];
    next.job.Wait();
    next.size = 0;
    next.job = {};
  }

  Lane files;
  Lane ciphers;
  Crypt::CipherStream cipher;

 private:
  Pieces& output_;
  std::size_t depth_;
  const WriteFunction& write_;
  std::atomic<bool> failed_{false};
  std::size_t sent_ = 0;
};

}  // namespace

Workers::Workers() : buffers(std::make_unique<PassBuffers>()) {}

// The reads thread's last job may give lanes back to `jobs`.
Workers::~Workers() { reads.WaitFor(reads.Posted()); }

SideWorker::~SideWorker() {
  if (!thread_.Running()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.Join();
}

bool SideWorker::Start() {
  return thread_.Running() || thread_.Start([this] { Loop(); }, kSideStack);
}

void SideWorker::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Job{std::move(job), platform::CurrentFaultCounter()});
  }
  ++posted_;
  wake_.notify_one();
}

void SideWorker::WaitFor(std::uint64_t number) {
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [&] { return done_ >= number; });
}

void SideWorker::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    Cause fault = Cause::None;
    try {
      const platform::FaultScope scope(job.counter);
      job.run();
    } catch (const std::bad_alloc&) {
      fault = Cause::NotEnoughMemory;
    } catch (...) {
      fault = Cause::FileAccess;
    }
    if (fault != Cause::None) {
      Cause none = Cause::None;
      fault_.compare_exchange_strong(none, fault);
    }
    lock.lock();
    ++done_;
    finished_.notify_all();
  }
}

namespace {

// The lanes that a file of `size` bytes is compressed or inflated on: none
// below the workers' threshold, or for a compression where the zlib linked
// in is not the one that our encoder models; else those of the run's shared
// lanes that are free, and only as many as the address space has room for.
// Given back at the end.
enum class LaneUse { Compress, Inflate };
struct Lanes {
  Lanes(Workers& workers, std::uint64_t size, LaneUse use) {
    // The lanes of a pass before, which it gives back once its memory is
    // let go of on the reads thread; that job, like every reads job, waits
    // for nothing, so this wait ends.
    workers.reads.WaitFor(workers.reads.Posted());
    if (workers.lanes < 2 || !workers.jobs || size < workers.parallelFrom) return;
    if (use == LaneUse::Compress && !Compress::ParallelDeflater::Available()) return;
    jobs = workers.jobs.get();
    count = jobs->Take(jobs->LanesRoom(workers.lanes));
    if (use == LaneUse::Inflate) {
      // Of those, as many as leave a CPU to each of the pass's own threads,
      // if that still leaves enough.
      const std::size_t keep = count < workers.inflateLanesFrom
                                   ? 0
                                   : std::max(workers.inflateLanesFrom, count - std::min(count, workers.inflateSpare));
      jobs->Release(count - keep);
      count = keep;
    }
  }
  ~Lanes() {
    if (jobs != nullptr) jobs->Release(count);
  }
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;
  // The lanes, given back once the last holder of what this returns lets
  // go of it, not when this goes.
  std::shared_ptr<void> HandedOn() {
    struct Back {
      Back(JobPool::Runner* runner, std::size_t lanes) : jobs(runner), count(lanes) {}
      ~Back() {
        if (jobs != nullptr) jobs->Release(count);
      }
      Back(const Back&) = delete;
      Back& operator=(const Back&) = delete;
      JobPool::Runner* jobs;
      std::size_t count;
    };
    auto back = std::make_shared<Back>(jobs, count);
    jobs = nullptr;
    return back;
  }
  JobPool::Runner* jobs = nullptr;
  std::size_t count = 0;
};

}  // namespace

Cause KelveStream(std::span<const std::uint8_t> prefix, std::uint64_t size, const ReadFunction& read,
                  const WriteFunction& write, CheckPair check, std::size_t blockSize, Workers& workers,
                  const ProgressFunction& progress) {
  Compress::Deflater& deflater = Restarted(workers.buffers->deflater, static_cast<std::uint32_t>(size));
  if (!deflater.ok()) return deflater.OutOfMemory() ? Cause::NotEnoughMemory : Cause::Compress;
  Scrambler scrambler(check, blockSize, Direction::Kelve);
  // A large file goes through our own encoder on several threads, which
  // writes zlib's bytes, where the zlib linked in is the one it models. Its
  // reads and the cipher then run a round of segments ahead, so that they
  // go on while the encoder's jobs run.
  const Lanes lanes(workers, size, LaneUse::Compress);
  std::optional<Compress::ParallelDeflater> wide;
  std::size_t depth = kDepth;
  if (lanes.count > 1) {
    wide.emplace(size, lanes.count, workers.segment, *workers.jobs);
    depth = std::min(kWideDepth, kDepth + lanes.count * workers.segment / kPiece);
  }
  Pieces& pieces = Fresh(workers.buffers->plainPieces, kPiece, depth);
  // The extra pieces go with the pass, once its jobs are done.
  struct Shrink {
    Pieces& pieces;
    ~Shrink() { LetGoExtra(pieces); }
  } shrink{pieces};
  Pass pass(workers, size > kInlineSize, Crypt::Mode::Encipher, write, depth);
  Piece& first = pass.Current();
  std::copy(kSignature.begin(), kSignature.end(), first.bytes.begin());
  first.bytes[kSignature.size()] = check.p;
  first.bytes[kSignature.size() + 1] = check.q;
  first.size = kHeaderSize;

  // A large file's pieces are enciphered on several threads in turn, each
  // from the register that the bytes before it leave, which the files
  // thread works out as it reads them; the cipher's tables, which that
  // reads, do not change.
  MoreCiphers more(workers, wide.has_value());
  const bool apart = more.Any();
  std::uint16_t next = pass.cipher.Register();  // at the next piece read; the files thread's

  // Reads a piece on the files thread, the first one after the bytes that
  // the signature test read, and enciphers it on a cipher's.
  auto readAndEncipher = [&](Piece& piece) {
    const Ticket readDone = pass.files.Post([&piece, &read, &prefix, &pass, &next, apart] {
      const std::size_t start = prefix.size();
      std::copy(prefix.begin(), prefix.end(), piece.bytes.begin());
      prefix = {};
      std::size_t got = 0;
      piece.ok = read(std::span(piece.bytes).subspan(start), got);
      piece.size = start + got;
      if (apart) {
        piece.start = next;
        next = pass.cipher.RegisterAfter(next, piece.used());
      }
    });
    const MoreCiphers::Turn turn = more.Next(pass.ciphers, pass.cipher);
    piece.job = turn.lane.Post([&piece, &cipher = turn.cipher, readDone, apart] {
      readDone.Wait();
      if (apart) cipher.Resume(piece.start);
      cipher.Run(piece.used(), piece.bytes.data());
    });
  };
  // Scrambles whatever deflate gives and sends it on in whole buffers.
  auto compress = [&](std::span<const std::uint8_t> input, bool finish) {
    for (;;) {
      Piece& out = pass.Current();
      std::span<std::uint8_t> room = std::span(out.bytes).subspan(out.size);
      const Compress::Status status = wide ? wide->Run(input, room, finish) : deflater.Run(input, room, finish);
      if (status == Compress::Status::Error) return Cause::Compress;
      std::span<std::uint8_t> produced(out.bytes.data() + out.size, out.bytes.size() - out.size - room.size());
      scrambler.Run(produced);
      out.size += produced.size();
      if (room.empty() || status == Compress::Status::End) pass.Send(false);
      if (status == Compress::Status::End || (!finish && input.empty() && !room.empty())) return Cause::None;
    }
  };

  // As many pieces are read at first as the file's size needs (one more
  // finds its end), at most `depth`; then the next piece is read into a
  // buffer that deflate has taken, and only if the piece taken was full, so
  // the reads and writes are posted in the same order on every run.
  std::size_t posted = FirstReads(size, kPiece, depth);
  for (std::size_t i = 0; i < posted; ++i) readAndEncipher(pieces[i]);
  std::uint64_t total = 0;
  for (std::size_t taken = 0; taken < posted; ++taken) {
    Piece& piece = pieces[taken % depth];
    piece.job.Wait();
    if (const Cause fault = pass.Fault(); fault != Cause::None) return fault;
    if (const Cause fault = more.Fault(); fault != Cause::None) return fault;
    if (platform::Interrupted()) return Cause::Interrupted;
    if (!piece.ok) return Cause::FileAccess;
    total += piece.size;
    if (total > size) return Cause::FileAccess;
    if (progress) progress(total);
    if (const Cause fault = compress(piece.used(), false); fault != Cause::None) return fault;
    if (pass.WriteFailed()) return Cause::CreateFile;
    if (piece.full()) readAndEncipher(pieces[posted++ % depth]);
  }
  if (total != size) return Cause::FileAccess;
  if (const Cause fault = compress({}, true); fault != Cause::None) return fault;
  pass.Finish();
  return pass.Fault();
}

Cause UnkelveStream(const ReadFunction& read, const WriteFunction& write, CheckPair check, std::size_t blockSize,
                    std::uint64_t sizeHint, Workers& workers, const ProgressFunction& progress) {
  // A large body, or one that inflates to a large file, is inflated in
  // chunks on several lanes, and deciphered in pieces on them. For a body
  // that is not large itself, its length field tells; its bytes, once read,
  // are read again by the pass.
  const std::uint64_t body = sizeHint > kHeaderSize ? sizeHint - kHeaderSize : 0;
  std::uint64_t extent = body;
  std::array<std::uint8_t, Compress::kLengthField> field{};
  std::size_t peeked = 0;
  if (workers.lanes > 1 && workers.jobs && body < workers.parallelFrom && body >= workers.parallelFrom / kPeekShare) {
    if (!read(field, peeked)) return Cause::FileAccess;
    std::array<std::uint8_t, Compress::kLengthField> length = field;
    Scrambler(check, blockSize, Direction::Unkelve).Run(std::span(length).first(peeked));
    std::uint64_t inflated = 0;
    for (std::size_t i = 0; i < peeked; ++i) inflated |= std::uint64_t{length[i]} << (8 * i);
    extent = std::max(extent, inflated);
  }
  std::size_t served = 0;
  const ReadFunction readOn = [&](std::span<std::uint8_t> buffer, std::size_t& got) {
    const std::size_t given = std::min(buffer.size(), peeked - served);
    std::copy_n(field.begin() + static_cast<std::ptrdiff_t>(served), given, buffer.begin());
    served += given;
    got = given;
    if (given == buffer.size()) return true;
    std::size_t more = 0;
    const bool ok = read(buffer.subspan(given), more);
    got += more;
    return ok;
  };
  if (Lanes lanes(workers, extent, LaneUse::Inflate); lanes.count > 1)
    return UnkelveOnLanes(readOn, write, check, blockSize, lanes.count, workers, progress, lanes.HandedOn());
  Compress::Inflater& inflater = Restarted(workers.buffers->inflater);
  if (!inflater.ok()) return inflater.OutOfMemory() ? Cause::NotEnoughMemory : Cause::Decompress;
  Scrambler scrambler(check, blockSize, Direction::Unkelve);
  Pieces& inputs = Fresh(workers.buffers->bodyPieces, kZlibBuffer);
  Pass pass(workers, sizeHint > kInlineSize, Crypt::Mode::Decipher, write);
  auto startRead = [&](Piece& piece) {
    piece.job = pass.files.Post([&piece, &readOn] {
      std::size_t got = 0;
      piece.ok = readOn(piece.bytes, got);
      piece.size = got;
    });
  };

  // Reads are posted as for a kelve, by the kelved file's size.
  std::size_t posted = FirstReads(body, kZlibBuffer);
  for (std::size_t i = 0; i < posted; ++i) startRead(inputs[i]);
  std::uint64_t consumed = kHeaderSize;
  for (std::size_t taken = 0; taken < posted; ++taken) {
    Piece& piece = inputs[taken % kDepth];
    piece.job.Wait();
    if (const Cause fault = pass.Fault(); fault != Cause::None) return fault;
    if (platform::Interrupted()) return Cause::Interrupted;
    if (!piece.ok) return Cause::FileAccess;
    if (pass.WriteFailed()) return Cause::CreateFile;
    consumed += piece.size;
    if (progress) progress(consumed);
    scrambler.Run(piece.used());
    std::span<const std::uint8_t> rest(piece.used());
    // Bytes after the end of the stream make the inflater fail.
    for (;;) {
      Piece& out = pass.Current();
      std::span<std::uint8_t> room = std::span(out.bytes).subspan(out.size);
      const Compress::Status status = inflater.Run(rest, room);
      if (status == Compress::Status::Error) return inflater.OutOfMemory() ? Cause::NotEnoughMemory : Cause::Decompress;
      out.size = out.bytes.size() - room.size();
      const bool full = room.empty();
      if (full) pass.Send(true);
      if (status == Compress::Status::End || (!full && rest.empty())) break;
    }
    if (piece.full()) startRead(inputs[posted++ % kDepth]);
  }
  if (!inflater.Finished()) return Cause::Decompress;
  if (pass.Current().size > 0) pass.Send(true);
  pass.Finish();
  return pass.Fault();
}

}  // namespace Kelve
