#include "engine/Pipeline.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <vector>

#include "format/Compress.h"
#include "format/Crypt.h"
#include "platform/Console.h"

namespace Kelve {

namespace {

// The pieces the cipher works on, and that zlib takes in or gives out.
constexpr std::size_t kPiece = 61440;
// deflate's output buffers, and the pieces of a kelved body read for inflate.
constexpr std::size_t kZlibBuffer = 65536;
// Pieces in flight on each side of zlib: enough that no thread waits on
// another, few enough that memory stays small.
constexpr std::size_t kDepth = 8;
// The stack of a side thread: its jobs read, write and encipher pieces that
// live elsewhere, so it needs little.
constexpr std::size_t kSideStack = 512u << 10;

struct Piece {
  explicit Piece(std::size_t capacity = kPiece) : bytes(capacity) {}
  std::vector<std::uint8_t> bytes;
  std::size_t size = 0;
  bool ok = true;
  std::size_t job = 0;  // the job that last used it, 0 for none
  std::span<std::uint8_t> used() { return {bytes.data(), size}; }
  bool full() const { return size == bytes.size(); }
};

using Pieces = std::array<Piece, kDepth>;

// How many pieces of `capacity` a pass reads before it takes any: enough for
// `bytes` and one more read that finds the end, at most kDepth.
std::size_t FirstReads(std::uint64_t bytes, std::size_t capacity) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(kDepth, bytes / capacity + 1));
}

// A set of pieces of one capacity, made on first use and handed out empty.
Pieces& Fresh(std::unique_ptr<Pieces>& kept, std::size_t capacity) {
  if (!kept) {
    kept = std::make_unique<Pieces>();
    for (Piece& piece : *kept) piece = Piece(capacity);
  }
  for (Piece& piece : *kept) {
    piece.size = 0;
    piece.ok = true;
    piece.job = 0;
  }
  return *kept;
}

// One thread's jobs for one pass: on its side thread for a stream of more
// than one piece, in line otherwise, where a hand-over would cost more than
// it saves, and also when the side thread cannot be started. Waits for every
// job it posted before it goes, so that no job outlives the pieces it works
// on.
class Lane {
 public:
  Lane(SideWorker& worker, bool offload)
      : worker_(worker), offload_(offload && worker.Start()), base_(worker.Posted()) {
    worker_.ClearFault();
  }
  ~Lane() {
    if (offload_ && posted_ > 0) worker_.WaitFor(base_ + posted_);
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Runs or queues a job; returns its number in this pass (from 1). A job
  // run in line that throws throws here, and counts as never posted.
  std::size_t Post(std::function<void()> job) {
    if (offload_)
      worker_.Post(std::move(job));
    else
      job();
    return ++posted_;
  }
  // Waits for the job of that number and all before it; 0 waits for none.
  void WaitFor(std::size_t number) {
    if (offload_ && number > 0) worker_.WaitFor(base_ + number);
  }
  void WaitForAll() { WaitFor(posted_); }
  // The fault of a job of this pass that threw on the side thread.
  Cause Fault() const { return offload_ ? worker_.Fault() : Cause::None; }

 private:
  SideWorker& worker_;
  const bool offload_;
  const std::uint64_t base_;
  std::size_t posted_ = 0;
};

// The first fault of the jobs that either lane has run.
Cause JobFault(const Lane& one, const Lane& other) {
  const Cause fault = one.Fault();
  return fault != Cause::None ? fault : other.Fault();
}

// What the files thread needs to write a pass's output; declared before the
// lanes, so that it outlives every job.
struct OutputPieces {
  explicit OutputPieces(Pieces& given) : pieces(given) {}
  Pieces& pieces;
  std::atomic<bool> failed{false};
};

// The output side of a pass: pieces filled by the calling thread and written
// in order by the files thread, each after the cipher is done with it when a
// cipher lane is given. A failed write stops the ones after it.
class Output {
 public:
  Output(OutputPieces& storage, Lane& files, const WriteFunction& write)
      : storage_(storage), files_(files), write_(write) {}

  Piece& current() { return storage_.pieces[count_ % kDepth]; }

  // Hands the current piece on, deciphered first when a cipher is given,
  // and makes the next one free to fill.
  void Send(Lane* cipherLane = nullptr, Crypt::CipherStream* cipher = nullptr) {
    Piece& piece = current();
    std::size_t ciphered = 0;
    if (cipherLane != nullptr)
      ciphered = cipherLane->Post([&piece, cipher] { cipher->Run(piece.used(), piece.bytes.data()); });
    OutputPieces& storage = storage_;
    const WriteFunction& write = write_;
    piece.job = files_.Post([&storage, &write, &piece, cipherLane, ciphered] {
      if (cipherLane != nullptr) cipherLane->WaitFor(ciphered);
      if (!storage.failed && !write(piece.used())) storage.failed = true;
    });
    Piece& next = storage_.pieces[++count_ % kDepth];
    files_.WaitFor(next.job);
    next.size = 0;
    next.job = 0;
  }

  bool failed() const { return storage_.failed; }

 private:
  OutputPieces& storage_;
  Lane& files_;
  const WriteFunction& write_;
  std::size_t count_ = 0;
};

}  // namespace

// The pieces read from a plain file, read from a kelved body, and written.
struct PassBuffers {
  std::unique_ptr<Pieces> plainPieces;
  std::unique_ptr<Pieces> bodyPieces;
  std::unique_ptr<Pieces> outputPieces;
};

Workers::Workers() : buffers(std::make_unique<PassBuffers>()) {}

Workers::~Workers() = default;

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

Cause KelveStream(std::span<const std::uint8_t> prefix, std::uint64_t size, const ReadFunction& read,
                  const WriteFunction& write, CheckPair check, std::size_t blockSize, Workers& workers,
                  const ProgressFunction& progress) {
  Compress::Deflater deflater(static_cast<std::uint32_t>(size));
  if (!deflater.ok()) return Cause::Compress;
  Scrambler scrambler(check, blockSize, Direction::Kelve);
  std::array<std::uint8_t, kHeaderSize> header{};
  std::copy(kSignature.begin(), kSignature.end(), header.begin());
  header[kSignature.size()] = check.p;
  header[kSignature.size() + 1] = check.q;

  Pieces& pieces = Fresh(workers.buffers->plainPieces, kPiece);
  OutputPieces outputPieces(Fresh(workers.buffers->outputPieces, kPiece));
  Crypt::CipherStream cipher(Crypt::DefaultKey(), Crypt::Mode::Encipher);
  // The cipher's jobs wait for the reads, so the files lane goes last.
  const bool offload = size > kPiece;
  Lane files(workers.files, offload);
  Lane ciphers(workers.cipher, offload);
  Output output(outputPieces, files, write);
  std::copy(header.begin(), header.end(), output.current().bytes.begin());
  output.current().size = header.size();

  // Reads a piece on the files thread, the first one after the bytes that
  // the signature test read, and enciphers it on the cipher's.
  auto readAndEncipher = [&](Piece& piece) {
    const std::size_t done = files.Post([&piece, &read, &prefix] {
      const std::size_t start = prefix.size();
      std::copy(prefix.begin(), prefix.end(), piece.bytes.begin());
      prefix = {};
      std::size_t got = 0;
      piece.ok = read(std::span(piece.bytes).subspan(start), got);
      piece.size = start + got;
    });
    piece.job = ciphers.Post([&piece, &cipher, &files, done] {
      files.WaitFor(done);
      cipher.Run(piece.used(), piece.bytes.data());
    });
  };
  // Scrambles whatever deflate gives and sends it on in whole buffers.
  auto compress = [&](std::span<const std::uint8_t> input, bool finish) {
    for (;;) {
      Piece& out = output.current();
      std::span<std::uint8_t> room = std::span(out.bytes).subspan(out.size);
      const Compress::Status status = deflater.Run(input, room, finish);
      if (status == Compress::Status::Error) return Cause::Compress;
      std::span<std::uint8_t> produced(out.bytes.data() + out.size, out.bytes.size() - out.size - room.size());
      scrambler.Run(produced);
      out.size += produced.size();
      if (room.empty() || status == Compress::Status::End) output.Send();
      if (status == Compress::Status::End || (!finish && input.empty() && !room.empty())) return Cause::None;
    }
  };

  // As many pieces are read at first as the file's size needs (one more
  // finds its end), at most kDepth; then the next piece is read into a
  // buffer that deflate has taken, and only if the piece taken was full, so
  // the reads and writes are posted in the same order on every run.
  std::size_t posted = FirstReads(size, kPiece);
  for (std::size_t i = 0; i < posted; ++i) readAndEncipher(pieces[i]);
  std::uint64_t total = 0;
  for (std::size_t taken = 0; taken < posted; ++taken) {
    Piece& piece = pieces[taken % kDepth];
    ciphers.WaitFor(piece.job);
    if (Cause fault = JobFault(files, ciphers); fault != Cause::None) return fault;
    if (platform::Interrupted()) return Cause::Interrupted;
    if (!piece.ok) return Cause::FileAccess;
    total += piece.size;
    if (total > size) return Cause::FileAccess;
    if (progress) progress(total);
    if (Cause fault = compress(piece.used(), false); fault != Cause::None) return fault;
    if (output.failed()) return Cause::CreateFile;
    if (piece.full()) readAndEncipher(pieces[posted++ % kDepth]);
  }
  if (total != size) return Cause::FileAccess;
  if (Cause fault = compress({}, true); fault != Cause::None) return fault;
  files.WaitForAll();
  if (Cause fault = JobFault(files, ciphers); fault != Cause::None) return fault;
  return output.failed() ? Cause::CreateFile : Cause::None;
}

Cause UnkelveStream(const ReadFunction& read, const WriteFunction& write, CheckPair check, std::size_t blockSize,
                    std::uint64_t sizeHint, Workers& workers, const ProgressFunction& progress) {
  Compress::Inflater inflater;
  if (!inflater.ok()) return Cause::Decompress;
  Scrambler scrambler(check, blockSize, Direction::Unkelve);

  Pieces& inputs = Fresh(workers.buffers->bodyPieces, kZlibBuffer);
  OutputPieces outputPieces(Fresh(workers.buffers->outputPieces, kPiece));
  Crypt::CipherStream cipher(Crypt::DefaultKey(), Crypt::Mode::Decipher);
  // The writes wait for the cipher's jobs, so the cipher's lane goes last.
  const bool offload = sizeHint > kZlibBuffer;
  Lane ciphers(workers.cipher, offload);
  Lane files(workers.files, offload);
  Output output(outputPieces, files, write);
  auto startRead = [&](Piece& piece) {
    piece.job = files.Post([&piece, &read] {
      std::size_t got = 0;
      piece.ok = read(piece.bytes, got);
      piece.size = got;
    });
  };

  // Reads are posted as for a kelve, by the kelved file's size.
  const std::uint64_t body = sizeHint > kHeaderSize ? sizeHint - kHeaderSize : 0;
  std::size_t posted = FirstReads(body, kZlibBuffer);
  for (std::size_t i = 0; i < posted; ++i) startRead(inputs[i]);
  std::uint64_t consumed = kHeaderSize;
  for (std::size_t taken = 0; taken < posted; ++taken) {
    Piece& piece = inputs[taken % kDepth];
    files.WaitFor(piece.job);
    if (Cause fault = JobFault(files, ciphers); fault != Cause::None) return fault;
    if (platform::Interrupted()) return Cause::Interrupted;
    if (!piece.ok) return Cause::FileAccess;
    if (output.failed()) return Cause::CreateFile;
    consumed += piece.size;
    if (progress) progress(consumed);
    scrambler.Run(piece.used());
    std::span<const std::uint8_t> rest(piece.used());
    // Bytes after the end of the stream make the inflater fail.
    for (;;) {
      Piece& out = output.current();
      std::span<std::uint8_t> room = std::span(out.bytes).subspan(out.size);
      const Compress::Status status = inflater.Run(rest, room);
      if (status == Compress::Status::Error) return Cause::Decompress;
      out.size = out.bytes.size() - room.size();
      const bool full = room.empty();
      if (full) output.Send(&ciphers, &cipher);
      if (status == Compress::Status::End || (!full && rest.empty())) break;
    }
    if (piece.full()) startRead(inputs[posted++ % kDepth]);
  }
  if (!inflater.Finished()) return Cause::Decompress;
  if (output.current().size > 0) output.Send(&ciphers, &cipher);
  files.WaitForAll();
  if (Cause fault = JobFault(files, ciphers); fault != Cause::None) return fault;
  return output.failed() ? Cause::CreateFile : Cause::None;
}

}  // namespace Kelve
