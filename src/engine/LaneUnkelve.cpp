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
// A piece deciphered apart is no shorter than this, so that the search for
// its chains' meeting is a small part of it.
constexpr std::size_t kLeastPiece = 256u << 10;
// Bytes that the body moves are copied on the lanes in parts of at least
// this size.
constexpr std::size_t kLeastCopy = 64u << 10;

// The unscrambled body in one buffer: the bytes held, and room after them
// that the reads thread reads the next bytes into while the lanes decode
// those held. The bytes held move to the buffer's front only where the
// room is short, so that most rounds move none; by `copy` where the front
// is clear of them (a round's bytes, some 5 MiB on 12 lanes, which one
// thread took 1 ms to move, the lanes idle meanwhile).
class Held {
 public:
  // Copies `size` bytes from `from` to `to`, places that do not overlap.
  using Copy = std::function<void(std::uint8_t* to, const std::uint8_t* from, std::size_t size)>;
  Held(std::size_t capacity, Copy copy)
      : bytes_(new std::uint8_t[capacity]), capacity_(capacity), copy_(std::move(copy)) {}
  std::span<const std::uint8_t> Bytes() const { return {bytes_.get() + from_, size_}; }
  std::size_t size() const { return size_; }
  std::uint8_t operator[](std::size_t k) const { return bytes_[from_ + k]; }
  // Room for `amount` bytes after those held; while nothing reads them.
  std::span<std::uint8_t> Room(std::size_t amount) {
    if (from_ + size_ + amount > capacity_) {
      if (size_ + amount > capacity_) {
        capacity_ = std::max(2 * capacity_, size_ + amount);
        std::unique_ptr<std::uint8_t[]> larger(new std::uint8_t[capacity_]);
        std::copy_n(bytes_.get() + from_, size_, larger.get());
        bytes_ = std::move(larger);
      } else if (from_ >= size_) {
        copy_(bytes_.get(), bytes_.get() + from_, size_);
      } else {
        std::memmove(bytes_.get(), bytes_.get() + from_, size_);
      }
      from_ = 0;
    }
    return {bytes_.get() + from_ + size_, amount};
  }
  void Grew(std::size_t bytes) { size_ += bytes; }
  void Drop(std::size_t bytes) {
    from_ += bytes;
    size_ -= bytes;
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_;
  Copy copy_;
  std::size_t from_ = 0;
  std::size_t size_ = 0;
};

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
        most_(chunk_ / 2 * 5),
        margin_(std::min(kMargin, 16 * chunk_)),
        body_(3 * lanes_ * chunk_ + 2 * margin_ + 2 * kRead,
              [this](std::uint8_t* to, const std::uint8_t* from, std::size_t size) { CopyOnLanes(to, from, size); }),
        cipher_(Crypt::DefaultKey(), Crypt::Mode::Decipher),
        apart_(Crypt::DefaultKey(), Crypt::Mode::Decipher),
        cipherThread_(workers.cipher),
        filesThread_(workers.files),
        readsThread_(workers.reads) {
    offload_ = cipherThread_.Start() && filesThread_.Start() && readsThread_.Start();
    for (SideWorker* thread : {&cipherThread_, &filesThread_, &readsThread_}) thread->ClearFault();
    for (std::vector<Inflate::Chunk>& set : sets_) set.resize(lanes_);
    capacity_ = Inflate::kWindow + lanes_ * most_;
    for (Out& out : outs_) out.bytes.reset(new std::uint8_t[capacity_]);
  }
  ~OnLanes() {
    if (!finished_) WaitForAll();
  }
  OnLanes(const OnLanes&) = delete;
  OnLanes& operator=(const OnLanes&) = delete;

  Cause Run();
  // Once Run has returned: waits for the side threads' jobs, then lets go
  // of the pass (its buffers, some 7.5 MiB a lane) on the reads thread,
  // beside what the caller does next: the flush and the replace, whose
  // close of the old form takes longer. `held` goes after it there.
  static void LetGo(std::unique_ptr<OnLanes> pass, std::shared_ptr<void> held);

 private:
  // An output buffer: the 32 KiB before its bytes, then its bytes, from
  // `from` to `size`. `written` is the files thread's job that writes it.
  struct Out {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t from = 0;
    std::size_t size = 0;
    std::uint64_t written = 0;
  };
  // A piece of the current output, to be handed on: a chunk placed there,
  // whose `symbols` before its last 32 KiB (`head` of them) are still to
  // resolve with the window kept for it in `windows_[window]`; or bytes
  // that zlib gave. Then the piece is deciphered apart: `met` where the
  // chains met, `end` the register after it.
  struct Piece {
    std::size_t at = 0;
    std::size_t size = 0;
    const std::vector<Inflate::Symbol>* symbols = nullptr;
    std::size_t head = 0;
    std::size_t window = 0;
    std::size_t met = 0;
    std::uint16_t end = 0;
    std::uint32_t adler = 1;
    bool resolved = true;
  };

  void CopyOnLanes(std::uint8_t* to, const std::uint8_t* from, std::size_t size);
  struct Reading;
  void ReadInto(std::span<std::uint8_t> into, Reading& reading);
  Cause Taken(const Reading& reading);
  Cause Fill(std::size_t want);
  Cause TakeReadAhead();
  void PostReadAhead();
  void Drop(std::size_t bytes);
  std::span<const std::uint8_t> WindowAt(const Out& out, std::size_t at) const {
    const std::size_t from = at - std::min(at, Inflate::kWindow);
    return {out.bytes.get() + from, at - from};
  }
  std::vector<Inflate::Chunk>& Set(std::size_t round) { return sets_[round % 2]; }
  void Decode(std::size_t k, std::span<const std::uint8_t> window);
  Cause Place(bool& last);
  Cause Serial(std::uint64_t untilBit, bool& last, bool& moved);
  void Pieced();
  Cause Emit(bool decodeNext);
  Cause Ended();
  // A write that failed, then what a job of a side thread threw.
  Cause SideFault() const {
    if (writeFailed_) return Cause::CreateFile;
    for (const SideWorker* thread : {&cipherThread_, &filesThread_, &readsThread_})
      if (const Cause fault = thread->Fault(); fault != Cause::None) return fault;
    return Cause::None;
  }
  // Every wait of the pass is for a job of a side thread. Each runs its jobs
  // in order; no job waits for the calling thread, a job of the files
  // thread waits only for one of the cipher's, and the jobs of the cipher's
  // and of the reads thread wait for nothing: so every wait ends once the
  // jobs before it have run.
  void WaitForAll() const {
    for (SideWorker* thread : {&cipherThread_, &filesThread_, &readsThread_}) thread->WaitFor(thread->Posted());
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
  // A chunk's symbols at most, 2.5 for each of its compressed bytes:
  // enciphered data takes little more room inflated, and a chunk that takes
  // more is inflated by zlib.
  const std::size_t most_;
  const std::size_t margin_;

  // The unscrambled body from its byte `dropped_` on; `at_` the bit (in
  // `body_`) where the next block starts, and all before it is decoded.
  // The bytes after it are read ahead into the room after it by the reads
  // thread's job `aheadJob_`, while the lanes decode.
  Held body_;
  std::uint64_t dropped_ = 0;
  bool ended_ = false;
  std::uint64_t at_ = 0;
  std::uint64_t aheadJob_ = 0;
  bool aheadPosted_ = false;
  struct Reading {
    bool ok = true;
    bool ended = false;
    std::size_t got = 0;
  };
  Reading aheadReading_;

  // Two rounds of chunks: one placed and handed on while the lanes decode
  // the next into the other; `round_` counts them.
  std::vector<Inflate::Chunk> sets_[2];
  std::size_t round_ = 0;
  std::vector<Piece> pieces_;
  std::size_t piecedTo_ = 0;  // the current output is in pieces up to here
  std::vector<std::vector<std::uint8_t>> windows_;
  std::vector<std::uint8_t> tail_;
  std::size_t windowsUsed_ = 0;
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
  SideWorker& readsThread_;
  bool offload_ = false;
  bool finished_ = false;
  std::atomic<bool> writeFailed_{false};
};

// Between rounds, while the lanes are idle: the body's bytes move only then,
// as nothing reads them.
void OnLanes::CopyOnLanes(std::uint8_t* to, const std::uint8_t* from, std::size_t size) {
  const std::size_t parts = std::clamp<std::size_t>(size / kLeastCopy, 1, lanes_);
  if (parts == 1) {
    std::copy_n(from, size, to);
    return;
  }
  jobs_.Start(parts, [=](std::size_t j) {
    const std::size_t begin = size * j / parts;
    std::copy_n(from + begin, size * (j + 1) / parts - begin, to + begin);
  });
  jobs_.Wait();
}

// Reads up to the size of `into` into it, and unscrambles what it read: a
// job of the reads thread.
void OnLanes::ReadInto(std::span<std::uint8_t> into, Reading& reading) {
  reading = Reading{};
  while (reading.ok && !reading.ended && reading.got < into.size()) {
    const std::span<std::uint8_t> piece = into.subspan(reading.got, std::min(kRead, into.size() - reading.got));
    std::size_t got = 0;
    reading.ok = read_(piece, got);
    reading.ended = got < piece.size();
    scrambler_.Run(piece.first(got));
    reading.got += got;
  }
}

// The bytes read ahead, then more read and waited for, until the body holds
// `want` bytes or has ended.
Cause OnLanes::Fill(std::size_t want) {
  if (const Cause fault = TakeReadAhead(); fault != Cause::None) return fault;
  if (ended_ || body_.size() >= want) return Cause::None;
  Reading reading;
  const std::span<std::uint8_t> room = body_.Room(want - body_.size());
  readsThread_.WaitFor(Post(readsThread_, [this, room, &reading] { ReadInto(room, reading); }));
  if (const Cause fault = readsThread_.Fault(); fault != Cause::None) return fault;
  return Taken(reading);
}

Cause OnLanes::Taken(const Reading& reading) {
  if (!reading.ok) return Cause::FileAccess;
  body_.Grew(reading.got);
  ended_ = reading.ended;
  if (progress_) progress_(kHeaderSize + dropped_ + body_.size());
  return Cause::None;
}

Cause OnLanes::TakeReadAhead() {
  if (!aheadPosted_) return Cause::None;
  aheadPosted_ = false;
  readsThread_.WaitFor(aheadJob_);
  if (const Cause fault = readsThread_.Fault(); fault != Cause::None) return fault;
  return Taken(aheadReading_);
}

// Enough of the next bytes, read while the lanes decode, that the body
// holds a round and the margin once the next round is placed, as a rule.
void OnLanes::PostReadAhead() {
  if (ended_) return;
  const std::size_t need = static_cast<std::size_t>(at_ / 8) + 2 * lanes_ * chunk_ + margin_ + margin_ / 4;
  if (need <= body_.size()) return;
  aheadPosted_ = true;
  aheadJob_ = Post(readsThread_, [this, room = body_.Room(need - body_.size())] { ReadInto(room, aheadReading_); });
}

void OnLanes::Drop(std::size_t bytes) {
  body_.Drop(bytes);
  dropped_ += bytes;
  at_ -= 8 * static_cast<std::uint64_t>(bytes);
}

// Chunk k of the round that starts at `at_`: the first from there, with the
// window known, the others from the first block start found in them.
void OnLanes::Decode(std::size_t k, std::span<const std::uint8_t> window) {
  const std::span<const std::uint8_t> stream = body_.Bytes();
  const std::uint64_t streamBits = 8 * static_cast<std::uint64_t>(body_.size());
  const auto nominal = [this](std::size_t i) { return at_ + 8 * static_cast<std::uint64_t>(i * chunk_); };
  Inflate::Chunk& chunk = Set(round_)[k];
  if (k == 0) {
    Inflate::DecodeKnown(stream, at_, std::min(nominal(1), streamBits), window, most_, chunk);
  } else if (nominal(k) < streamBits) {
    Inflate::DecodeChunk(stream, nominal(k), std::min(nominal(k + 1), streamBits), most_, chunk);
  } else {
    chunk.symbols.clear();
    chunk.stop = Inflate::Stop::Invalid;
  }
}

Cause OnLanes::Run() {
  if (!zlib_.ok()) return zlib_.OutOfMemory() ? Cause::NotEnoughMemory : Cause::Decompress;
  const std::size_t start = Compress::kLengthField + kZlibHeader;
  if (const Cause fault = Fill(start); fault != Cause::None) return fault;
  if (body_.size() < start || !HeaderTaken(body_[4], body_[5])) return Cause::Decompress;
  for (std::size_t i = 0; i < Compress::kLengthField; ++i) length_ |= std::uint64_t{body_[i]} << (8 * i);
  at_ = 8 * start;
  // The first round decoded alone; each next one beside the handing on of
  // the one before.
  if (const Cause fault = Fill(lanes_ * chunk_ + margin_); fault != Cause::None) return fault;
  PostReadAhead();
  jobs_.Start(lanes_, [this](std::size_t k) { Decode(k, {}); });
  jobs_.Wait();
  for (;;) {
    if (platform::Interrupted()) return Cause::Interrupted;
    bool last = false;
    if (const Cause fault = Place(last); fault != Cause::None) return fault;
    if (last) break;
    Drop(static_cast<std::size_t>(at_ / 8));
    if (const Cause fault = Fill(lanes_ * chunk_ + margin_); fault != Cause::None) return fault;
    PostReadAhead();
    if (const Cause fault = Emit(true); fault != Cause::None) return fault;
  }
  if (const Cause fault = Emit(false); fault != Cause::None) return fault;
  return Ended();
}

// The stream ends after its last block with the Adler-32 of its bytes, at
// the next whole byte, and the body with it.
Cause OnLanes::Ended() {
  const std::size_t end = static_cast<std::size_t>((at_ + 7) / 8);
  if (const Cause fault = Fill(end + Compress::kAdlerField + 1); fault != Cause::None) return fault;
  if (body_.size() != end + Compress::kAdlerField || produced_ != length_) return Cause::Decompress;
  std::uint32_t stored = 0;
  for (std::size_t i = 0; i < Compress::kAdlerField; ++i) stored = stored << 8 | body_[end + i];
  if (stored != adler_) return Cause::Decompress;
  WaitForAll();
  return SideFault();
}

// The chunks of the round decoded, in order: each that counts goes into the
// output, its last 32 KiB resolved now, the window of the next; from the
// true end of each that does not, zlib.
Cause OnLanes::Place(bool& last) {
  std::vector<Inflate::Chunk>& set = Set(round_);
  const std::uint64_t base = at_;
  for (std::size_t k = 0; k < lanes_ && !last; ++k) {
    Inflate::Chunk& chunk = set[k];
    const bool whole = chunk.stop == Inflate::Stop::Reached || chunk.stop == Inflate::Stop::Last;
    bool counted = whole && (k == 0 || Inflate::SameStart(body_.Bytes(), at_, chunk.startBit));
    if (counted && cur_->size + chunk.symbols.size() > capacity_) {
      if (const Cause fault = Emit(false); fault != Cause::None) return fault;
    }
    // A chunk whose window symbols reach before the stream's start is
    // zlib's to judge.
    const std::size_t size = chunk.symbols.size();
    const std::size_t head = size - std::min(size, Inflate::kWindow);
    const std::size_t at = cur_->size;
    counted = counted && Inflate::Resolve(std::span<const Inflate::Symbol>(chunk.symbols).subspan(head),
                                          WindowAt(*cur_, at), {cur_->bytes.get() + at + head, size - head});
    if (counted) {
      Pieced();
      Piece piece;
      piece.at = at;
      piece.size = size;
      if (head > 0) {
        piece.symbols = &chunk.symbols;
        piece.head = head;
        piece.window = windowsUsed_++;
        if (windows_.size() < windowsUsed_) windows_.emplace_back();
        const std::span<const std::uint8_t> window = WindowAt(*cur_, at);
        windows_[piece.window].assign(window.begin(), window.end());
      }
      pieces_.push_back(piece);
      cur_->size += size;
      piecedTo_ = cur_->size;
      at_ = chunk.endBit;
      last = chunk.stop == Inflate::Stop::Last;
      continue;
    }
    bool moved = false;
    const std::uint64_t until = std::max(at_ + 1, base + 8 * static_cast<std::uint64_t>((k + 1) * chunk_));
    if (const Cause fault = Serial(until, last, moved); fault != Cause::None) return fault;
    // The body's bytes moved under the round's chunks: they are void.
    if (moved) break;
  }
  ++round_;
  return Cause::None;
}

// zlib from the true block start `at_`, to the first block end at or after
// `untilBit`, or the last block's end.
Cause OnLanes::Serial(std::uint64_t untilBit, bool& last, bool& moved) {
  const std::size_t byte = static_cast<std::size_t>(at_ / 8);
  const unsigned bit = static_cast<unsigned>(at_ % 8);
  if (byte >= body_.size()) return Cause::Decompress;
  if (!zlib_.Start(body_[byte], bit, WindowAt(*cur_, cur_->size)))
    return zlib_.OutOfMemory() ? Cause::NotEnoughMemory : Cause::Decompress;
  std::size_t next = bit != 0 ? byte + 1 : byte;  // the next byte zlib takes
  const std::size_t most = lanes_ * chunk_ + margin_;
  for (;;) {
    if (cur_->size == capacity_) {
      if (const Cause fault = Emit(false); fault != Cause::None) return fault;
    }
    std::span<const std::uint8_t> input = body_.Bytes().subspan(next);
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
        if (const Cause fault = TakeReadAhead(); fault != Cause::None) return fault;
        if (ended_ && next == body_.size()) return Cause::Decompress;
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

// The output that zlib gave since the last piece, in pieces of their own.
void OnLanes::Pieced() {
  const std::size_t size = cur_->size - piecedTo_;
  if (size == 0) return;
  const std::size_t count = std::clamp<std::size_t>(size / kLeastPiece, 1, lanes_);
  for (std::size_t j = 0; j < count; ++j) {
    Piece piece;
    piece.at = piecedTo_ + size * j / count;
    piece.size = piecedTo_ + size * (j + 1) / count - piece.at;
    pieces_.push_back(piece);
  }
  piecedTo_ = cur_->size;
}

// Hands the current output on: on the lanes, each piece's chunk resolved,
// its Adler-32 taken and the piece deciphered apart, beside the decode of
// the next round where `decodeNext` says so (its first chunk's window is
// the output's last 32 KiB, kept before the output is deciphered); then
// joined on the cipher's thread and written on the files thread. The next
// bytes go into the other output.
Cause OnLanes::Emit(bool decodeNext) {
  Pieced();
  Out& out = *cur_;
  Out& next = cur_ == &outs_[0] ? outs_[1] : outs_[0];
  const std::size_t size = out.size - out.from;
  produced_ += size;
  // More than the length field gives: damaged, as the serial inflate finds.
  if (produced_ > length_) return Cause::Decompress;
  // The output's last 32 KiB, before it is deciphered: the window of the
  // next round's first chunk, and the start of the next output.
  const std::span<const std::uint8_t> tail = WindowAt(out, out.size);
  tail_.assign(tail.begin(), tail.end());
  const std::span<const std::uint8_t> window(tail_);
  const std::size_t decodes = decodeNext ? lanes_ : 0;
  const bool decipher = static_cast<bool>(write_);
  // The stream's first piece goes from the cipher's first register, which
  // need not be one that a byte leaves: the 256 chains of a decipher apart
  // may meet without it. It is deciphered whole on the cipher's thread.
  const std::size_t streamStart = produced_ == size ? out.from : SIZE_MAX;
  // The decodes first, the longest jobs.
  const std::size_t count = decodes + pieces_.size();
  if (count > 0)
    jobs_.Start(count, [&](std::size_t j) {
      if (j < decodes) return Decode(j, window);
      Piece& piece = pieces_[j - decodes];
      std::uint8_t* bytes = out.bytes.get() + piece.at;
      if (piece.symbols != nullptr)
        piece.resolved = Inflate::Resolve(std::span<const Inflate::Symbol>(*piece.symbols).first(piece.head),
                                          windows_[piece.window], {bytes, piece.head});
      piece.adler = Compress::Adler32(1, {bytes, piece.size});
      if (!decipher || !piece.resolved) return;
      piece.met = piece.at == streamStart ? Crypt::CipherStream::kNoMeet
                                          : apart_.DecipherApart({bytes, piece.size}, bytes, piece.end);
    });
  if (count > 0) jobs_.Wait();
  std::vector<Piece> pieces = std::move(pieces_);
  pieces_.clear();
  windowsUsed_ = 0;
  for (const Piece& piece : pieces) {
    if (!piece.resolved) return Cause::Decompress;
    adler_ = Compress::Adler32Combine(adler_, piece.adler, piece.size);
  }
  if (size == 0) return Cause::None;
  if (decipher) {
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
  }
  // The other output, once it is written, takes the next bytes.
  filesThread_.WaitFor(next.written);
  if (const Cause fault = SideFault(); fault != Cause::None) return fault;
  std::copy(tail_.begin(), tail_.end(), next.bytes.get());
  next.from = next.size = tail_.size();
  cur_ = &next;
  piecedTo_ = next.size;
  return Cause::None;
}

// The pass goes on the reads thread, and `held` after it, both there; where
// the pass has no side threads, here and now.
void OnLanes::LetGo(std::unique_ptr<OnLanes> pass, std::shared_ptr<void> held) {
  pass->WaitForAll();
  pass->finished_ = true;
  SideWorker& thread = pass->readsThread_;
  const bool offload = pass->offload_;
  std::function<void()> job = [doomed = std::shared_ptr<OnLanes>(std::move(pass)), held = std::move(held)]() mutable {
    doomed.reset();
    held.reset();
  };
  if (offload)
    thread.Post(std::move(job));
  else
    job();
}

}  // namespace

Cause UnkelveOnLanes(const ReadFunction& read, const WriteFunction& write, CheckPair check, std::size_t blockSize,
                     std::size_t lanes, Workers& workers, const ProgressFunction& progress,
                     std::shared_ptr<void> held) {
  auto pass = std::make_unique<OnLanes>(read, write, check, blockSize, lanes, workers, progress);
  const Cause cause = pass->Run();
  OnLanes::LetGo(std::move(pass), std::move(held));
  return cause;
}

}  // namespace Kelve
