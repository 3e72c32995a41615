// Our own deflate encoder, which writes byte for byte the zlib stream that
// zlib 1.2.13 writes at its default level (6, a 32 KiB window, memory level
// 8, the default strategy) when it is handed the data in pieces whose sizes
// are multiples of 4096. It exists so that one large file can be compressed
// on several threads and still hold zlib's bytes; zlib stays the reference,
// and Compress uses this encoder only where a probe shows that the zlib
// linked in writes what this one writes.
//
// The model, as found in zlib's source and proven by the differential tests:
//
// * The parse is a sequence of steps at positions t of the data (N bytes in
//   all). Each position below N - 2 is hashed on its three bytes and entered
//   into a chain of its hash, once, in increasing order. A step looks for the
//   longest earlier match of the bytes at t along that chain, then either
//   emits the match found at the step before (a lazy match), emits the byte
//   before as a literal, or only remembers what it found. So the state at a
//   step is the position, whether a literal is pending, and the length and
//   source of the match found at the step before.
// * Which candidates count depends on t and N alone. zlib's window slides by
//   32768 at the first step whose position passes a threshold, and a slide
//   makes the candidate at the window's new start look like "none": this
//   base B(t) is a function of t and of whether fewer than 262 bytes are left
//   after t (then zlib slides one byte earlier). The head of the chain counts
//   up to a distance of 32506 and later candidates below it; nothing at or
//   below B(t) counts. A match of 3 farther than 4096 is no match. The chain
//   is cut at 128 candidates, at 32 when the previous match is 8 or longer;
//   a search stops at a match of min(128, bytes left); no search is made when
//   the previous match is 16 or longer; only a longer match replaces the one
//   found, so the nearest of equal matches wins.
// * A parse started anywhere with the 32 KiB before it entered into the
//   chains and with the true state at its step is the true parse, since the
//   chains then hold every candidate that can count. That is what lets the
//   data be parsed in segments.
// * A block ends after 16383 symbols, and at the end of the data. Its coding
//   is chosen by byte-rounded estimates: stored where its length + 4 is at
//   most the cheaper of the two Huffman codings and its bytes still lie at or
//   above B; fixed codes where they cost no more than the block's own codes;
//   the block's own codes otherwise. The codes are built by zlib's heap, with
//   its tie-breaks by depth and its way of cutting lengths to 15 (or 7 for
//   the code lengths' code).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace Deflate {

inline constexpr unsigned kMinMatch = 3;
inline constexpr unsigned kMaxMatch = 258;
// The most history a parse can look back to, and what it needs before its
// first step.
inline constexpr std::size_t kHistory = 32768;
// Symbols in a block before the last one.
inline constexpr std::size_t kBlockSymbols = 16383;

// A literal (distance 0) or a match: distance << 8 | (length - 3), or the
// literal byte in the low 8 bits.
using Token = std::uint32_t;

// Room for tokens that is not cleared when it grows: a parse writes every
// token it keeps.
template <typename T>
struct Uncleared : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = Uncleared<U>;
  };
  Uncleared() = default;
  template <typename U>
  explicit Uncleared(const Uncleared<U>&) {}
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
using Tokens = std::vector<Token, Uncleared<Token>>;

constexpr Token Literal(std::uint8_t byte) { return byte; }
constexpr Token Match(unsigned length, unsigned distance) { return distance << 8 | (length - kMinMatch); }
constexpr unsigned DistanceOf(Token token) { return token >> 8; }
constexpr unsigned SpanOf(Token token) { return DistanceOf(token) == 0 ? 1 : (token & 0xFF) + kMinMatch; }

// The state of the parse as a step begins, besides its position.
struct Lazy {
  bool pending = false;             // the byte before the step waits as a literal
  unsigned length = kMinMatch - 1;  // the match found at the step before
  std::uint64_t source = 0;         // where that match starts
  bool operator==(const Lazy&) const = default;
};

// The bytes a parse works on: `bytes` are the data from absolute position
// `origin`. Every parse asks for the bytes it may compare; see Parser::Run.
struct View {
  std::span<const std::uint8_t> bytes;
  std::uint64_t origin = 0;
  std::uint64_t total = 0;  // N, the length of all the data
};

// Where a parse's tokens lie, for joining it to the parse before it.
struct Trail {
  // The position of every kMarkEvery-th token, and where the last ends.
  static constexpr std::size_t kMarkEvery = 256;
  std::vector<std::uint64_t> marks;
  // Where each match ends, and the index of the token that follows it.
  std::vector<std::uint64_t> meets;
  std::vector<std::size_t> after;
  void Clear() {
    marks.clear();
    meets.clear();
    after.clear();
  }
};

// The hash chains and the matcher. Its tables are made once and filled anew
// for each run.
class Parser {
 public:
  Parser();

  // Enters the positions from max(view.origin, from - kHistory) up to `from`
  // into fresh chains, then runs the steps from `from` (the state `lazy`
  // holds) while their position is below `stop`, and appends their tokens.
  // Returns the position of the next step; `lazy` becomes its state. The
  // view must hold the bytes up to min(total, stop + kMaxMatch). With
  // `meets`, the run stops early at the first match it emits whose end is in
  // `meets` (sorted): from there on, a parse whose own match ended there
  // goes the same way. With `trail`, which must then be empty, as must
  // `tokens`, it notes where the tokens lie.
  std::uint64_t Run(const View& view, std::uint64_t from, std::uint64_t stop, Lazy& lazy, Tokens& tokens,
                    std::span<const std::uint64_t> meets = {}, Trail* trail = nullptr);

 private:
  std::vector<std::uint16_t> head_;
  std::vector<std::uint16_t> prev_;
};

// The zlib stream's bits, least significant first.
class BitWriter {
 public:
  // `value` has no bits above `count`, at most 32.
  void Put(std::uint32_t value, unsigned count) {
    bits_ |= std::uint64_t{value} << count_;
    count_ += count;
    if (count_ >= 32) {
      const std::uint8_t word[4] = {static_cast<std::uint8_t>(bits_), static_cast<std::uint8_t>(bits_ >> 8),
                                    static_cast<std::uint8_t>(bits_ >> 16), static_cast<std::uint8_t>(bits_ >> 24)};
      out_.insert(out_.end(), word, word + 4);
      bits_ >>= 32;
      count_ -= 32;
    }
  }
  // Puts many codes at once, of at most `mostBits` bits in all, through
  // `puts(fast)`: fast.Put as Put, into room made for them all first.
  struct Fast;
  template <typename Puts>
  void PutMany(std::size_t mostBits, Puts puts);
  void AlignToByte();
  void PutBytes(std::span<const std::uint8_t> bytes);  // on a byte boundary
  // Bits written and not yet whole bytes.
  unsigned Pending() const { return count_; }
  // On an empty writer: starts `bits` into the first byte, those bits 0.
  void Skip(unsigned bits) { count_ = bits; }
  std::uint64_t BitCount() const { return 8 * out_.size() + count_; }
  // Moves the whole bytes out of the bits that wait; fewer than 8 stay.
  void Settle();
  // The bits that stay after Settle, as the low bits of a byte.
  std::uint8_t Tail() const { return static_cast<std::uint8_t>(bits_); }
  void SetTail(std::uint8_t bits, unsigned count) {
    bits_ = bits;
    count_ = count;
  }
  // The whole bytes written, for the caller to take; room made for codes
  // is not cleared first.
  using Room = std::vector<std::uint8_t, Uncleared<std::uint8_t>>;
  Room& Bytes() { return out_; }

 private:
  Room out_;
  std::uint64_t bits_ = 0;
  unsigned count_ = 0;
};

struct BitWriter::Fast {
  std::uint8_t* out;
  std::uint64_t bits;
  unsigned count;
  void Put(std::uint32_t value, unsigned n) {
    bits |= std::uint64_t{value} << count;
    count += n;
    if (count >= 32) {
      for (int k = 0; k < 4; ++k) *out++ = static_cast<std::uint8_t>(bits >> (8 * k));
      bits >>= 32;
      count -= 32;
    }
  }
};

template <typename Puts>
void BitWriter::PutMany(std::size_t mostBits, Puts puts) {
  const std::size_t had = out_.size();
  out_.resize(had + mostBits / 8 + 8);
  Fast fast{out_.data() + had, bits_, count_};
  puts(fast);
  out_.resize(static_cast<std::size_t>(fast.out - out_.data()));
  bits_ = fast.bits;
  count_ = fast.count;
}

// A block's tokens, in one or more runs, and where its bytes lie.
struct Block {
  std::vector<std::span<const Token>> parts;
  // Tokens that the block holds itself, carried over from data gone.
  Tokens kept;
  std::uint64_t start = 0;  // its bytes are [start, end)
  std::uint64_t end = 0;
  std::uint64_t step = 0;  // the step at which zlib writes it
  bool last = false;
};

enum class Coding { Stored, Fixed, Own };

// Writes a block and says how it was coded. The bytes of a block that may
// be stored must be in `view`. With `deferStored`, a block to be stored is
// not written, since its layout depends on where in the stream it starts,
// and the last block is not padded to a whole byte.
Coding WriteBlock(const Block& block, const View& view, BitWriter& bits, bool deferStored = false);

// Writes a stored block of `bytes`.
void WriteStored(std::span<const std::uint8_t> bytes, bool last, BitWriter& bits);

// Cuts a stream of tokens into blocks as zlib does: a block ends after
// kBlockSymbols tokens, and the last one at the end of the data.
class Blocks {
 public:
  explicit Blocks(std::uint64_t total) : total_(total) {}

  // Adds all[from...], the next tokens in order, to the open block, and
  // appends each block that fills to `full`. The blocks refer to `all`,
  // which must stay until they are written, or until Keep. `marks`, where
  // given, holds the position of every kMarkEvery-th token of `all`, which
  // spares counting the bytes of every token.
  void Cut(std::span<const Token> all, std::size_t from, std::span<const std::uint64_t> marks,
           std::vector<Block>& full);
  static constexpr std::size_t kMarkEvery = Trail::kMarkEvery;
  // Copies the open block's tokens into the block itself, so that the
  // caller may reuse what they were in.
  void Keep();
  // Closes the open block as the last one, once the parse has reached N,
  // with the literal that may still wait there.
  Block Last(const View& view, bool pendingLiteral);

 private:
  std::uint64_t total_;
  Block open_;
  std::size_t count_ = 0;  // the open block's tokens
  Token final_ = 0;
};

// Runs batches of jobs for one user. Several may be started before the
// first is waited for; their jobs are taken in the order they were started.
class JobRunner {
 public:
  virtual ~JobRunner() = default;
  // Hands job(0) to job(count - 1) to the runner's threads, and may return
  // before they have run.
  virtual void Start(std::size_t count, std::function<void(std::size_t)> job) = 0;
  // Runs what is left of the oldest batch not yet waited for on the calling
  // thread, waits for the rest of it, and throws what one of its jobs threw.
  virtual void Wait() = 0;
};

// Runs every job at Start, in order, on the calling thread.
class InOrder : public JobRunner {
 public:
  void Start(std::size_t count, std::function<void(std::size_t)> job) override;
  void Wait() override {}
};

// A whole zlib stream, made from the data's bytes given in order, on as
// many threads as the runner has. The data is taken in rounds of `lanes`
// segments. Each segment is parsed on its own, from its first byte with no
// match pending; the parses are then joined in order: a segment's parse is
// the true one from where the true parse, carried on from the segment
// before, ends a match where it also ended one (from that step on, both go
// the same way). Until then the true parse is run again, on the joining
// thread. Near-random data (as enciphered data is) meets within a few
// thousand bytes; long runs and repetitions may never meet, but those parse
// fast. Then the blocks are coded side by side, and put in place at the bit
// where each starts.
//
// A round's parse is a batch of its own, started as soon as the round has
// its bytes. The other three stages run as one batch for three rounds at
// once: the join of the round parsed last, the coding of the one before,
// and the placing of the oldest. So the join, which runs on one thread,
// overlaps the next round's parses; the batches run while the caller hands
// in the next round's bytes; and a thread that is done with one batch goes
// on to the next round's parse, not waiting for the batch's last job.
class Encoder {
 public:
  Encoder(std::uint64_t total, std::size_t lanes, std::size_t segment, JobRunner& run);
  ~Encoder();

  // Takes the next bytes of the data and appends to `out` what can be
  // written. False when they pass the length given.
  [[nodiscard]] bool Write(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);
  // Appends the rest of the stream. False unless exactly N bytes came.
  [[nodiscard]] bool Finish(std::vector<std::uint8_t>& out);

 private:
  struct Round;
  // Segments shorter than this are made this long: a match that runs on
  // past a segment's end must end within the next one.
  static constexpr std::size_t kMinSegment = 1024;
  // The round that takes bytes, the one parsed, and the three of a batch.
  static constexpr std::size_t kRounds = 5;
  Round& At(std::uint64_t round) { return *rounds_[round % kRounds]; }
  // Starts the parse of the round that has its bytes, if there is one; then
  // waits for every batch started before it, and starts one with each
  // other stage on the oldest round that the stage before is done with.
  void Advance();
  // Waits for the oldest batch and takes its rounds on.
  void Settle();
  void Parse(Round& round, std::size_t segment);
  void Join(Round& round);
  void Lay(Round& round);
  void Place(Round& round, std::size_t block);
  void Emit(Round& round);
  void Take(std::vector<std::uint8_t>& out);

  std::uint64_t total_;
  std::size_t segment_;
  std::size_t lanes_;
  JobRunner& run_;
  // The batches that run, oldest first: the rounds that each parses,
  // joins, codes and places. A parse runs beside the batch before it.
  std::deque<std::array<Round*, 4>> running_;
  std::uint64_t received_ = 0;
  std::uint32_t adler_;          // of the segments joined, then of all
  std::vector<Parser> parsers_;  // one a lane for each of two rounds
  std::vector<std::unique_ptr<Round>> rounds_;
  Parser again_;               // the joins' own
  std::vector<Tokens> spare_;  // room for tokens, to be reused
  std::uint64_t filling_ = 0;  // the round that takes bytes
  std::uint64_t parsing_ = 0;  // rounds whose parse has started
  std::uint64_t parsed_ = 0;   // rounds parsed, joined, coded and placed
  std::uint64_t joined_ = 0;
  std::uint64_t coded_ = 0;
  std::uint64_t placed_ = 0;
  std::uint64_t step_ = 0;  // the true parse's next step
  Lazy lazy_;
  Blocks blocks_;
  BitWriter bits_;
};

// zlib's window base at a step at position t of N bytes; see above.
std::uint64_t WindowBase(std::uint64_t t, std::uint64_t total);

}  // namespace Deflate
