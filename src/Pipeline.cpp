#include "Pipeline.h"

#include <algorithm>
#include <array>
#include <vector>

#include "Compress.h"
#include "Crypt.h"

namespace Kelve {

namespace {

// The pieces the cipher works on, and that zlib takes in or gives out.
constexpr std::size_t kPiece = 61440;
// Pieces in flight between the cipher's thread and zlib's: enough that
// neither waits on the other, few enough that memory stays small.
constexpr std::size_t kDepth = 4;
// deflate's output buffer, and the pieces of a kelved body read for inflate.
constexpr std::size_t kZlibBuffer = 65536;

struct Piece {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kPiece);
  std::size_t size = 0;
  std::span<std::uint8_t> used() { return {bytes.data(), size}; }
};

// The cipher's jobs for one pass: on the side thread when the stream has
// more than one piece, in line otherwise, where a hand-over would cost more
// than it saves. Waits for every job it posted before it goes, so that no
// job outlives the pieces it works on.
class Lane {
 public:
  explicit Lane(SideWorker& worker) : worker_(worker) {}
  ~Lane() {
    if (offload_ && posted_ > 0) worker_.WaitFor(base_ + posted_);
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Decided once, before the first job.
  void Offload(bool offload) {
    offload_ = offload;
    base_ = worker_.Posted();
  }
  void Post(std::function<void()> job) {
    ++posted_;
    if (offload_)
      worker_.Post(std::move(job));
    else
      job();
  }
  // Waits for the n-th job of this pass (from 1).
  void WaitFor(std::size_t number) {
    if (offload_) worker_.WaitFor(base_ + number);
  }

 private:
  SideWorker& worker_;
  bool offload_ = false;
  std::uint64_t base_ = 0;
  std::size_t posted_ = 0;
};

}  // namespace

SideWorker::~SideWorker() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void SideWorker::Post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(job));
  }
  ++posted_;
  if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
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
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    lock.lock();
    ++done_;
    finished_.notify_all();
  }
}

StreamFault KelveStream(std::span<const std::uint8_t> prefix, std::uint64_t size, const ReadFunction& read,
                        const WriteFunction& write, CheckPair check, std::size_t blockSize, SideWorker& worker) {
  Compress::Deflater deflater(static_cast<std::uint32_t>(size));
  if (!deflater.ok()) return StreamFault::Compress;
  Scrambler scrambler(check, blockSize, Direction::Kelve);
  std::array<std::uint8_t, kHeaderSize> header{};
  std::copy(kSignature.begin(), kSignature.end(), header.begin());
  header[kSignature.size()] = check.p;
  header[kSignature.size() + 1] = check.q;
  if (!write(header)) return StreamFault::Write;

  std::vector<std::uint8_t> output(kZlibBuffer);
  // Scrambles and writes whatever deflate gives for one input piece, or for
  // the end of the input.
  auto compress = [&](std::span<const std::uint8_t> input, bool finish) {
    for (;;) {
      std::span<std::uint8_t> room(output);
      const Compress::Status status = deflater.Run(input, room, finish);
      if (status == Compress::Status::Error) return StreamFault::Compress;
      std::span<std::uint8_t> produced(output.data(), output.size() - room.size());
      scrambler.Run(produced);
      if (!produced.empty() && !write(produced)) return StreamFault::Write;
      if (status == Compress::Status::End || (!finish && input.empty() && !room.empty())) return StreamFault::None;
    }
  };

  std::array<Piece, kDepth> pieces;
  Crypt::CipherStream cipher(Crypt::DefaultKey(), Crypt::Mode::Encipher);
  std::uint64_t total = 0;
  bool ended = false;
  // The first piece starts with the bytes the signature test read.
  auto fill = [&](Piece& piece) {
    const std::size_t start = prefix.size();
    std::copy(prefix.begin(), prefix.end(), piece.bytes.begin());
    prefix = {};
    std::size_t got = 0;
    if (!read(std::span(piece.bytes).subspan(start), got)) return false;
    piece.size = start + got;
    total += piece.size;
    ended = piece.size < kPiece;
    return true;
  };
  Lane lane(worker);
  lane.Offload(size > kPiece);
  auto encipher = [&](Piece& piece) { lane.Post([&cipher, &piece] { cipher.Run(piece.used(), piece.bytes.data()); }); };

  // Piece n + kDepth is read into the buffer of piece n once deflate has
  // taken it, so the reads and writes come in the same order on every run.
  std::size_t posted = 0;
  while (posted < kDepth && (posted == 0 || !ended)) {
    if (!fill(pieces[posted])) return StreamFault::Read;
    encipher(pieces[posted++]);
  }
  for (std::size_t taken = 0; taken < posted;) {
    Piece& piece = pieces[taken % kDepth];
    lane.WaitFor(++taken);
    if (total > size) return StreamFault::Changed;
    if (StreamFault fault = compress(piece.used(), false); fault != StreamFault::None) return fault;
    if (ended) continue;
    if (!fill(piece)) return StreamFault::Read;
    encipher(piece);
    ++posted;
  }
  if (total != size) return StreamFault::Changed;
  return compress({}, true);
}

StreamFault UnkelveStream(const ReadFunction& read, const WriteFunction& write, CheckPair check,
                          std::size_t blockSize, SideWorker& worker) {
  Compress::Inflater inflater;
  if (!inflater.ok()) return StreamFault::Decompress;
  Scrambler scrambler(check, blockSize, Direction::Unkelve);
  std::vector<std::uint8_t> input(kZlibBuffer);

  std::array<Piece, kDepth> pieces;
  Crypt::CipherStream cipher(Crypt::DefaultKey(), Crypt::Mode::Decipher);
  Lane lane(worker);
  std::size_t posted = 0;
  std::size_t written = 0;
  auto writeOldest = [&] {
    Piece& piece = pieces[written % kDepth];
    lane.WaitFor(++written);
    return write(piece.used());
  };
  // Hands the piece being filled to the cipher. The next one to fill is
  // written out first if it is still in flight.
  auto decipher = [&] {
    if (posted == 0) lane.Offload(inflater.Length() > kPiece);
    Piece& piece = pieces[posted++ % kDepth];
    lane.Post([&cipher, &piece] { cipher.Run(piece.used(), piece.bytes.data()); });
    if (posted - written == kDepth && !writeOldest()) return false;
    pieces[posted % kDepth].size = 0;
    return true;
  };

  for (bool ended = false; !ended;) {
    std::size_t got = 0;
    if (!read(input, got)) return StreamFault::Read;
    ended = got < input.size();
    std::span<std::uint8_t> body(input.data(), got);
    scrambler.Run(body);
    std::span<const std::uint8_t> rest(body);
    for (;;) {
      Piece& piece = pieces[posted % kDepth];
      std::span<std::uint8_t> room(piece.bytes.data() + piece.size, kPiece - piece.size);
      const Compress::Status status = inflater.Run(rest, room);
      if (status == Compress::Status::Error) return StreamFault::Decompress;
      piece.size = kPiece - room.size();
      const bool full = room.empty();
      if (full && !decipher()) return StreamFault::Write;
      if (status == Compress::Status::End || (!full && rest.empty())) break;
    }
  }
  if (!inflater.Finished()) return StreamFault::Decompress;
  if (pieces[posted % kDepth].size > 0 && !decipher()) return StreamFault::Write;
  while (written < posted)
    if (!writeOldest()) return StreamFault::Write;
  return StreamFault::None;
}

}  // namespace Kelve
