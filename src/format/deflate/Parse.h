// The parse of our deflate encoder (zlib's deflate_slow and longest_match
// at level 6), which finds the tokens, literals and matches, that zlib
// finds for the same data.
//
// The model, as found in zlib's source and proven by the differential tests
// (zlib's names: the chains are its head and prev, the state at a step its
// match_available, prev_length and prev_match, B(t) the window that
// fill_window slides):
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
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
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

// A count or a place of bytes that are held in memory, as a size: it fits,
// since they are held (on a 32-bit build too, where the data's positions
// are 64 bits); one that does not is a fault of ours.
inline std::size_t Held(std::uint64_t value) {
  if (value > SIZE_MAX) throw std::length_error("deflate: a count of bytes beyond memory");
  return static_cast<std::size_t>(value);
}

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

// zlib's window base at a step at position t of N bytes; see above.
std::uint64_t WindowBase(std::uint64_t t, std::uint64_t total);

}  // namespace Deflate
