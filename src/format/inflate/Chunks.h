// One stream's deflate data inflated in chunks side by side, to the bytes
// and the verdict of a serial inflate. The model:
//
// * The compressed bytes are cut into chunks. The first is decoded from the
//   stream's first block. Each other is decoded from the first bit at or
//   after its start where a block could start (FindBlock), with the window
//   before it unknown, to the first block that ends at or after the next
//   chunk's start.
// * A chunk counts only when the chunk before it, as it counts, ended at
//   exactly the bit where this one began (or at a bit from which the same
//   stored block is read: SameStart): a decode that reaches a bit at a
//   block's end makes that bit a true block start. Else (a false start, a
//   chunk with no start found, a first block of fixed codes, too many
//   bytes) the chunk is decoded again from that end, with its window known.
//   So the chain of chunks that count is the serial decode, and only the
//   speed depends on the data.
// * Then each chunk's window: the last 32 KiB before it, resolved chunk
//   after chunk as they are found to count; then the rest of every chunk's
//   bytes, resolved with its window, the chunks side by side. (A symbol
//   refers to the window before its chunk only, never to another symbol.)
// * A chunk that counts and is invalid makes the stream invalid, where zlib
//   too refuses it (Decoder.h). The Adler-32, the length and what follows
//   the last block are the caller's to check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "format/Jobs.h"
#include "format/inflate/Decoder.h"

namespace Inflate {

// A chunk decoded on its own, from `startBit` to `endBit`.
struct Chunk {
  std::uint64_t startBit = 0;
  std::uint64_t endBit = 0;
  Stop stop = Stop::Invalid;
  std::vector<Symbol> symbols;
};

// The serial decode of a chunk from a true block start, `fromBit`, with the
// bytes before it in `window` (its 32 KiB, or all the stream's bytes before
// it where they are fewer), to the first block end at or after `untilBit`
// (or the last block's end), into at most `most` symbols, all of them bytes.
void DecodeKnown(std::span<const std::uint8_t> stream, std::uint64_t fromBit, std::uint64_t untilBit,
                 std::span<const std::uint8_t> window, std::size_t most, Chunk& chunk);

// Decodes the chunk from the first block start found at or after `fromBit`
// and before `untilBit`, to the first block end at or after `untilBit` (or
// the last block's end, where no more than the zlib stream's Adler-32
// follows it before `untilBit`), into at most `most` symbols. When no bit
// there decodes so far, its stop is Invalid and its start `untilBit`.
void DecodeChunk(std::span<const std::uint8_t> stream, std::uint64_t fromBit, std::uint64_t untilBit, std::size_t most,
                 Chunk& chunk);

// Inflates the deflate data of `stream` from `startBit`, its first block, to
// its last block, into `out`, in chunks of `chunkBytes` compressed bytes, a
// round of `lanes` chunks at a time on `jobs`. False where the stream is
// not valid to its last block by zlib's rules; `endBit` is the bit after
// its last block.
// `counts`, where given, tells how many chunks were decoded speculatively,
// and how many of those counted.
struct ChunkCounts {
  std::size_t speculative = 0;
  std::size_t counted = 0;
};
bool InflateInChunks(std::span<const std::uint8_t> stream, std::uint64_t startBit, std::size_t chunkBytes,
                     std::size_t lanes, Deflate::JobRunner& jobs, std::vector<std::uint8_t>& out, std::uint64_t& endBit,
                     ChunkCounts* counts = nullptr);

}  // namespace Inflate
