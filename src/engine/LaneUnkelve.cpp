#include "engine/LaneUnkelve.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "format/Compress.h"
#include "format/Crypt.h"
#include "format/inflate/Chunks.h"
#include "platform/Console.h"

namespace Kelve {

namespace {

// The pieces the body is read in.
constexpr std::size_t kRead = 65536;
// Read beyond a round's chunks, so that its last chunk's last block is
// there to decode as a rule: zlib's blocks are rarely longer. For small
// chunks, 16 of them.
constexpr std::size_t kMargin = 256u << 10;
// The zlib stream's header, after the length field.
constexpr std::size_t kZlibHeader = 2;
constexpr std::size_t kAdler = 4;
// A piece deciphered apart is no shorter than this, so that the search for
// its chains' meeting is a small part of it.
constexpr std::size_t kLeastPiece = 256u << 10;

// The stream's first two bytes as zlib's inflate takes them with a 32 KiB
// window: deflate, a window of at most 32 KiB, no dictionary, and the
// check bits.
bool HeaderTaken(std::uint8_t cmf, std::uint8_t flg) {
  return (cmf * 256u + flg) % 31 == 0 && (cmf & 0x0Fu) == 8 && (cmf >> 4) <= 7 && (flg & 0x20u) == 0;
}

class OnLanes {
 public:
  OnLanes(const ReadFunction& read, const WriteFunction& write, CheckPair check, std::size_t blockSize,
          std::size_t lanes, Workers& workers, const ProgressFunction& progress)
      : read_(read),
        write_(write),
        progress_(progress),
        scrambler_(check, blockSize, Direction::Unkelve),
        jobs_(*workers.jobs),
        lanes_(lanes),
        chunk_(std::max<std::size_t>(workers.inflateChunk, 1)),
        most_(chunk_ / 2 * 7),
        margin_(std::min(kMargin, 16 * chunk_)),
        round_(lanes),
        cipher_(Crypt::DefaultKey(), Crypt::Mode::Decipher),
        apart_(Crypt::DefaultKey(), Crypt::Mode::Decipher),
        cipherThread_(workers.cipher),
        filesThread_(workers.files) {
    offload_ = cipherThread_.Start() && filesThread_.Start();
    cipherThread_.ClearFault();
    filesThread_.ClearFault();
    capacity_ = Inflate::kWindow + lanes_ * most_;
    for (Out& out : outs_) out.bytes.reset(new std::uint8_t[capacity_]);
  }
  ~OnLanes() { WaitForAll(); }
  OnLanes(const OnLanes&) = delete;
  OnLanes& operator=(const OnLanes&) = delete;

  Cause Run();

 private:
  // An output buffer: the 32 KiB before its bytes, then its bytes, from
  // `from` to `size`. `written` is the files thread's job that writes it.
  struct Out {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t from = 0;
    std::size_t size = 0;
    std::uint64_t written = 0;
  };
  // A chunk placed in the current output, at `at`, whose symbols before its
  // last 32 KiB (`head` of them) are still to resolve.
  struct Placed {
    std::size_t chunk;
    std::size_t at;
    std::size_t head;
  };
  // A piece of output deciphered apart: where the chains met, and the
  // register after it.
  struct Piece {
    std::size_t at;
    std::size_t size;
    std::size_t met;
    std::uint16_t end;
  };

  Cause Fill(std::size_t want);
  void Drop(std::size_t bytes);
  std::span<const std::uint8_t> WindowAt(std::size_t at) const {
    const std::size_t from = at - std::min(at, Inflate::kWindow);
    return {cur_->bytes.get() + from, at - from};
  }
  Cause Round(bool& last);
  Cause Serial(std::uint64_t untilBit, bool& last, bool& moved);
  Cause Emit();
  Cause Ended();
  void WaitForAll() const {
    cipherThread_.WaitFor(cipherThread_.Posted());
    filesThread_.WaitFor(filesThread_.Posted());
  }
  std::uint64_t Post(SideWorker& thread, std::function<void()> job) {
    if (!offload_) {
      job();
      return 0;
    }
    thread.Post(std::move(job));
    return thread.Posted();
  }

  const ReadFunction& read_;
  const WriteFunction& write_;
  const ProgressFunction& progress_;
  Scrambler scrambler_;
  Deflate::JobRunner& jobs_;
  const std::size_t lanes_;
  const std::size_t chunk_;
  // A chunk's symbols at most, 3.5 for each of its compressed bytes:
  // enciphered data takes little more room inflated, and a chunk that takes
  // more is inflated by zlib.
  const std::size_t most_;
  const std::size_t margin_;

  // The unscrambled body from its byte `dropped_` on; `at_` the bit (in
  // `body_`) where the next block starts, and all before it is decoded.
  std::vector<std::uint8_t> body_;
  std::uint64_t dropped_ = 0;
  bool ended_ = false;
  std::uint64_t at_ = 0;

  std::vector<Inflate::Chunk> round_;
  std::vector<Placed> placed_;
  Compress::BlockInflater zlib_;

  std::size_t capacity_ = 0;
  Out outs_[2];
  Out* cur_ = &outs_[0];

  std::uint64_t length_ = 0;  // the length field's
  std::uint64_t produced_ = 0;
  std::uint32_t adler_ = 1;
  Crypt::CipherStream cipher_;  // the cipher's thread's
  const Crypt::CipherStream apart_;
  SideWorker& cipherThread_;
  SideWorker& filesThread_;
  bool offload_ = false;
  std::atomic<bool> writeFailed_{false};
};

Cause OnLanes::Fill(std::size_t want) {
  while (!ended_ && body_.size() < want) {
    const std::size_t before = body_.size();
    body_.resize(before + kRead);
    std::size_t got = 0;
    const bool ok = read_(std::span(body_).subspan(before), got);
    body_.resize(before + got);
    if (!ok) return Cause::FileAccess;
    ended_ = got < kRead;
    scrambler_.Run(std::span(body_).subspan(before));
    if (progress_) progress_(kHeaderSize + dropped_ + body_.size());
  }
  return Cause::None;
}

void OnLanes::Drop(std::size_t bytes) {
  body_.erase(body_.begin(), body_.begin() + static_cast<std::ptrdiff_t>(bytes));
  dropped_ += bytes;
  at_ -= 8 * static_cast<std::uint64_t>(bytes);
}

Cause OnLanes::Run() {
  if (!zlib_.ok()) return zlib_.OutOfMemory() ? Cause::NotEnoughMemory : Cause::Decompress;
  const std::size_t start = Compress::kLengthField + kZlibHeader;
  if (const Cause fault = Fill(start); fault != Cause::None) return fault;
  if (body_.size() < start || !HeaderTaken(body_[4], body_[5])) return Cause::Decompress;
  for (std::size_t i = 0; i < Compress::kLengthField; ++i) length_ |= std::uint64_t{body_[i]} << (8 * i);
  at_ = 8 * start;
  for (bool last = false; !last;) {
    if (platform::Interrupted()) return Cause::Interrupted;
    if (const Cause fault = Round(last); fault != Cause::None) return fault;
    if (const Cause fault = Emit(); fault != Cause::None) return fault;
  }
  return Ended();
}

// The stream ends after its last block with the Adler-32 of its bytes, at
// the next whole byte, and the body with it.
Cause OnLanes::Ended() {
  const std::size_t end = static_cast<std::size_t>((at_ + 7) / 8);
  if (const Cause fault = Fill(end + kAdler + 1); fault != Cause::None) return fault;
  if (body_.size() != end + kAdler || produced_ != length_) return Cause::Decompress;
  std::uint32_t stored = 0;
  for (std::size_t i = 0; i < kAdler; ++i) stored = stored << 8 | body_[end + i];
  if (stored != adler_) return Cause::Decompress;
  WaitForAll();
  if (writeFailed_) return Cause::CreateFile;
  if (const Cause fault = cipherThread_.Fault(); fault != Cause::None) return fault;
  return filesThread_.Fault();
}

Cause OnLanes::Round(bool& last) {
  Drop(static_cast<std::size_t>(at_ / 8));
  if (const Cause fault = Fill(lanes_ * chunk_ + margin_); fault != Cause::None) return fault;
  // The body's bytes stay where they are until the chunks are placed: zlib
  // may read more behind them.
  const std::span<const std::uint8_t> stream(body_);
  const std::uint64_t streamBits = 8 * static_cast<std::uint64_t>(body_.size());
  const std::uint64_t base = at_;
  const auto nominal = [base, this](std::size_t k) { return base + 8 * static_cast<std::uint64_t>(k * chunk_); };
  const std::span<const std::uint8_t> window = WindowAt(cur_->size);
  jobs_.Start(lanes_, [&](std::size_t k) {
    Inflate::Chunk& chunk = round_[k];
    if (k == 0) {
      Inflate::DecodeKnown(stream, base, std::min(nominal(1), streamBits), window, most_, chunk);
    } else if (nominal(k) < streamBits) {
      Inflate::DecodeChunk(stream, nominal(k), std::min(nominal(k + 1), streamBits), most_, chunk);
    } else {
      chunk.symbols.clear();
      chunk.stop = Inflate::Stop::Invalid;
    }
  });
  jobs_.Wait();
  for (std::size_t k = 0; k < lanes_ && !last; ++k) {
    Inflate::Chunk& chunk = round_[k];
    const bool whole = chunk.stop == Inflate::Stop::Reached || chunk.stop == Inflate::Stop::Last;
    bool counted = whole && (k == 0 || Inflate::SameStart(body_, at_, chunk.startBit));
    if (counted && cur_->size + chunk.symbols.size() > capacity_) {
      if (const Cause fault = Emit(); fault != Cause::None) return fault;
    }
    // Its last 32 KiB now, the window of the next chunk; a chunk whose
    // window symbols reach before the stream's start is zlib's to judge.
    const std::size_t size = chunk.symbols.size();
    const std::size_t head = size - std::min(size, Inflate::kWindow);
    counted = counted && Inflate::Resolve(std::span<const Inflate::Symbol>(chunk.symbols).subspan(head),
                                          WindowAt(cur_->size), {cur_->bytes.get() + cur_->size + head, size - head});
    if (counted) {
      placed_.push_back({k, cur_->size, head});
      cur_->size += size;
      at_ = chunk.endBit;
      last = chunk.stop == Inflate::Stop::Last;
      continue;
    }
    bool moved = false;
    const std::uint64_t until = std::max(at_ + 1, nominal(k + 1));
    if (const Cause fault = Serial(until, last, moved); fault != Cause::None) return fault;
    // The body's bytes moved under the round's chunks: they are void.
    if (moved) break;
  }
  return Cause::None;
}

// zlib from the true block start `at_`, to the first block end at or after
// `untilBit`, or the last block's end.
Cause OnLanes::Serial(std::uint64_t untilBit, bool& last, bool& moved) {
  const std::size_t byte = static_cast<std::size_t>(at_ / 8);
  const unsigned bit = static_cast<unsigned>(at_ % 8);
  if (byte >= body_.size()) return Cause::Decompress;
  if (!zlib_.Start(body_[byte], bit, WindowAt(cur_->size)))
    return zlib_.OutOfMemory() ? Cause::NotEnoughMemory : Cause::Decompress;
  std::size_t next = bit != 0 ? byte + 1 : byte;  // the next byte zlib takes
  const std::size_t most = lanes_ * chunk_ + margin_;
  for (;;) {
    if (cur_->size == capacity_) {
      if (const Cause fault = Emit(); fault != Cause::None) return fault;
    }
    std::span<const std::uint8_t> input = std::span<const std::uint8_t>(body_).subspan(next);
    std::span<std::uint8_t> room(cur_->bytes.get() + cur_->size, capacity_ - cur_->size);
    const std::size_t roomBefore = room.size();
    const std::size_t inputBefore = input.size();
    const Compress::BlockInflater::Stop stop = zlib_.Run(input, room);
    next += inputBefore - input.size();
    cur_->size += roomBefore - room.size();
    const std::uint64_t bitNow = 8 * static_cast<std::uint64_t>(next) - zlib_.PendingBits();
    switch (stop) {
      case Compress::BlockInflater::Stop::Error:
        return zlib_.OutOfMemory() ? Cause::NotEnoughMemory : Cause::Decompress;
      case Compress::BlockInflater::Stop::Last:
        at_ = bitNow;
        last = true;
        return Cause::None;
      case Compress::BlockInflater::Stop::BlockEnd:
        if (bitNow >= untilBit) {
          at_ = bitNow;
          return Cause::None;
        }
        break;
      case Compress::BlockInflater::Stop::Input:
        if (ended_) return Cause::Decompress;
        // A block longer than a round: the bytes zlib has taken go.
        if (body_.size() >= most) {
          at_ = 8 * static_cast<std::uint64_t>(next);
          untilBit -= std::min(untilBit, 8 * static_cast<std::uint64_t>(next));
          Drop(next);
          next = 0;
          moved = true;
        }
        if (const Cause fault = Fill(body_.size() + kRead); fault != Cause::None) return fault;
        break;
      case Compress::BlockInflater::Stop::Output:
        break;
    }
  }
}

// Resolves the chunks placed, and hands the bytes of the current output on
// to be deciphered and written; the next round goes into the other output.
Cause OnLanes::Emit() {
  if (!placed_.empty()) {
    std::vector<std::uint8_t> ok(placed_.size(), 1);
    jobs_.Start(placed_.size(), [&](std::size_t j) {
      const Placed& p = placed_[j];
      ok[j] = Inflate::Resolve(std::span<const Inflate::Symbol>(round_[p.chunk].symbols).first(p.head), WindowAt(p.at),
                               {cur_->bytes.get() + p.at, p.head});
    });
    jobs_.Wait();
    placed_.clear();
    if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return Cause::Decompress;
  }
  Out& out = *cur_;
  const std::size_t size = out.size - out.from;
  if (size == 0) return Cause::None;
  produced_ += size;
  // More than the length field gives: damaged, as the serial inflate finds.
  if (produced_ > length_) return Cause::Decompress;
  Out& next = cur_ == &outs_[0] ? outs_[1] : outs_[0];
  filesThread_.WaitFor(next.written);
  if (writeFailed_) return Cause::CreateFile;
  if (const Cause fault = cipherThread_.Fault(); fault != Cause::None) return fault;
  if (const Cause fault = filesThread_.Fault(); fault != Cause::None) return fault;
  const std::size_t window = std::min(out.size, Inflate::kWindow);
  std::memcpy(next.bytes.get(), out.bytes.get() + out.size - window, window);
  next.from = next.size = window;

  const std::size_t count = std::clamp<std::size_t>(size / kLeastPiece, 1, lanes_);
  std::vector<Piece> pieces(count);
  std::vector<std::uint32_t> adlers(count);
  const bool decipher = static_cast<bool>(write_);
  jobs_.Start(count, [&](std::size_t j) {
    Piece& piece = pieces[j];
    piece.at = out.from + size * j / count;
    piece.size = out.from + size * (j + 1) / count - piece.at;
    const std::span<const std::uint8_t> bytes(out.bytes.get() + piece.at, piece.size);
    adlers[j] = Compress::Adler32(1, bytes);
    if (decipher) piece.met = apart_.DecipherApart(bytes, out.bytes.get() + piece.at, piece.end);
  });
  jobs_.Wait();
  for (std::size_t j = 0; j < count; ++j) adler_ = Compress::Adler32Combine(adler_, adlers[j], pieces[j].size);
  cur_ = &next;
  if (!decipher) return Cause::None;
  const std::uint64_t joined = Post(cipherThread_, [this, &out, pieces = std::move(pieces)] {
    for (const Piece& piece : pieces) {
      std::uint8_t* bytes = out.bytes.get() + piece.at;
      cipher_.JoinApart({bytes, piece.size}, bytes, piece.met, piece.end);
    }
  });
  out.written = Post(filesThread_, [this, &out, joined] {
    cipherThread_.WaitFor(joined);
    if (!writeFailed_ && !write_({out.bytes.get() + out.from, out.size - out.from})) writeFailed_ = true;
  });
  return Cause::None;
}

}  // namespace

Cause UnkelveOnLanes(const ReadFunction& read, const WriteFunction& write, CheckPair check, std::size_t blockSize,
                     std::size_t lanes, Workers& workers, const ProgressFunction& progress) {
  OnLanes pass(read, write, check, blockSize, lanes, workers, progress);
  return pass.Run();
}

}  // namespace Kelve
