// Our own deflate decoder, for the pieces of one zlib stream that are
// inflated side by side. zlib's inflate stays the decoder of a serial
// unkelve and the reference that this one is held against; this one exists
// because it can start at any bit of a stream without the bytes before it.
//
// The model (RFC 1951; zlib's names in inflate.c and inftrees.c):
//
// * A stream is a sequence of blocks, each with a 3-bit header: the last
//   block's flag (BFINAL) and its type (BTYPE): stored, fixed codes or the
//   block's own ("dynamic") codes. Where a block starts is known only once
//   the block before it is decoded.
// * A block's symbols are bytes and back-references, a length and a
//   distance of at most 32768 bytes, which may reach into the bytes before
//   the piece. Decoded without them, such a byte is kept as a reference to
//   its place in that unknown window (a window symbol), not a byte; a
//   reference copied by a later reference stays one. Once the window is
//   known, every window symbol is resolved to its byte.
// * The decoder refuses exactly what zlib refuses, with its rules: a code
//   that is over-subscribed, or incomplete where it has codes longer than
//   one bit (a code lengths' code never may be), a repeat of a length with
//   none before it, more lengths than the header gives, a block without an
//   end-of-block code, length and distance symbols out of range, a stored
//   block whose length and its complement disagree, a distance farther
//   back than the start of the stream, and a stream that ends inside a
//   block. A piece that it decodes is decoded as zlib decodes it; the
//   Adler-32 and what follows the last block are the caller's to check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Inflate {

// One byte decoded: a byte (0 to 255), or kWindowSymbol + its place in
// the 32 KiB window before the piece (0 the oldest byte of the window).
using Symbol = std::uint16_t;
inline constexpr Symbol kWindowSymbol = 256;
inline constexpr std::size_t kWindow = 32768;

enum class Stop {
  Reached,  // a block ended at or after the bit asked for
  Last,     // the last block ended
  Invalid,  // the bits are no deflate stream from there, by zlib's rules
  Full,     // more bytes than the room given
};

struct Decoded {
  Stop stop = Stop::Invalid;
  std::uint64_t endBit = 0;  // the bit after the last block decoded whole
};

// Decodes whole blocks of `stream` from bit `startBit` (bit 0 the lowest of
// byte 0) and appends their bytes to `out`, until a block ends at or after
// `untilBit`, or the last block ends, or `out` would hold more than `most`.
// The symbols already in `out` are the bytes before the piece; before them
// lies the unknown window when `windowUnknown`, else the stream's start,
// and a reference into that is invalid. On Invalid and Full, `out` holds
// the blocks decoded whole and perhaps some of the next.
Decoded DecodeBlocks(std::span<const std::uint8_t> stream, std::uint64_t startBit, std::uint64_t untilBit,
                     bool windowUnknown, std::vector<Symbol>& out, std::size_t most);

// The first bit from `fromBit` up to (not including) `toBit` where a block
// of the block's own codes or a stored block could start: its header and
// codes are whole and valid by zlib's rules (a stored block's length
// matches its complement, and the bits before its length are zeros, as
// zlib writes them). A block of fixed codes is never found, having nothing
// to check. `toBit` when there is none. A bit found may be no block start:
// only a decode that ends where it begins proves one.
std::uint64_t FindBlock(std::span<const std::uint8_t> stream, std::uint64_t fromBit, std::uint64_t toBit);

// True when a decode from bit `a` and one from bit `b` are the same decode:
// the same bit, or two headers of one stored block, whose length both reach
// at the same byte (the bits before it are skipped).
bool SameStart(std::span<const std::uint8_t> stream, std::uint64_t a, std::uint64_t b);

// The bytes of `symbols` from `from` on, with each window symbol resolved
// to its byte in `window` (the 32 KiB before the piece; a shorter window is
// its last bytes), into `bytes`; false when a symbol reaches before the
// window given.
bool Resolve(std::span<const Symbol> symbols, std::span<const std::uint8_t> window, std::span<std::uint8_t> bytes);

}  // namespace Inflate
