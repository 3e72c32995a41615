#include "format/inflate/Chunks.h"

#include <algorithm>

#include "format/Compress.h"

namespace Inflate {

namespace {

// A chunk's symbols at most: its compressed bytes may expand 1032 to 1,
// and a chunk this far over is decoded again where it counts.
constexpr std::size_t kExpansion = 8;

// The bytes of `out` before `at`, at most the window's.
std::span<const std::uint8_t> WindowBefore(const std::vector<std::uint8_t>& out, std::size_t at) {
  const std::size_t from = at - std::min(at, kWindow);
  return {out.data() + from, at - from};
}

}  // namespace

void DecodeKnown(std::span<const std::uint8_t> stream, std::uint64_t fromBit, std::uint64_t untilBit,
                 std::span<const std::uint8_t> window, std::size_t most, Chunk& chunk) {
  chunk.startBit = fromBit;
  chunk.symbols.assign(window.begin(), window.end());
  const std::size_t room = most > SIZE_MAX - window.size() ? SIZE_MAX : most + window.size();
  const Decoded decoded = DecodeBlocks(stream, fromBit, untilBit, false, chunk.symbols, room);
  chunk.symbols.erase(chunk.symbols.begin(), chunk.symbols.begin() + static_cast<std::ptrdiff_t>(window.size()));
  chunk.stop = decoded.stop;
  chunk.endBit = decoded.endBit;
}

void DecodeChunk(std::span<const std::uint8_t> stream, std::uint64_t fromBit, std::uint64_t untilBit, std::size_t most,
                 Chunk& chunk) {
  // Room for the bytes of a chunk that compresses to a third, at first.
  chunk.symbols.reserve(std::min<std::size_t>(most, 3 * static_cast<std::size_t>((untilBit - fromBit) / 8)));
  for (std::uint64_t bit = fromBit;; ++bit) {
    bit = FindBlock(stream, bit, untilBit);
    chunk.symbols.clear();
    chunk.startBit = bit;
    chunk.stop = Stop::Invalid;
    if (bit >= untilBit) return;
    const Decoded decoded = DecodeBlocks(stream, bit, untilBit, true, chunk.symbols, most);
    // A last block after which the chunk goes on for more than the stream's
    // check value is no last block of a valid stream: a false start.
    const bool lastTooEarly =
        decoded.stop == Stop::Last && (decoded.endBit + 7) / 8 + Compress::kAdlerField < untilBit / 8;
    if (decoded.stop == Stop::Reached || (decoded.stop == Stop::Last && !lastTooEarly)) {
      chunk.stop = decoded.stop;
      chunk.endBit = decoded.endBit;
      return;
    }
  }
}

bool InflateInChunks(std::span<const std::uint8_t> stream, std::uint64_t startBit, std::size_t chunkBytes,
                     std::size_t lanes, Deflate::JobRunner& jobs, std::vector<std::uint8_t>& out, std::uint64_t& endBit,
                     ChunkCounts* counts) {
  out.clear();
  const std::uint64_t chunkBits = 8 * static_cast<std::uint64_t>(std::max<std::size_t>(chunkBytes, 1));
  const std::uint64_t streamBits = 8 * static_cast<std::uint64_t>(stream.size());
  const std::size_t most = kExpansion * std::max<std::size_t>(chunkBytes, 1) + 2 * kWindow;
  lanes = std::max<std::size_t>(lanes, 1);
  std::vector<Chunk> round(lanes);
  std::uint64_t at = startBit;  // the true start of the next chunk that counts
  // The bytes before `at`, at most the window's.
  const auto window = [&out] { return WindowBefore(out, out.size()); };
  for (;;) {
    // A round of chunks from `at` on: the first of them starts there for
    // sure, and is decoded with the window known; the others speculatively.
    const std::uint64_t base = at;
    const auto nominal = [base, chunkBits](std::size_t k) { return base + k * chunkBits; };
    jobs.Start(lanes, [&](std::size_t k) {
      if (k == 0)
        DecodeKnown(stream, base, std::min(nominal(1), streamBits), window(), SIZE_MAX, round[0]);
      else if (nominal(k) < streamBits)
        DecodeChunk(stream, nominal(k), std::min(nominal(k + 1), streamBits), most, round[k]);
      else
        round[k] = Chunk();
    });
    jobs.Wait();
    // The chunks that count, in order; a chunk that does not is decoded
    // again from the true end of the one before. Of each, only the last
    // 32 KiB are resolved here, the window of what comes next; the rest
    // after the round, side by side.
    struct Placed {
      std::size_t chunk;  // its place in the round
      std::size_t at;     // where its bytes go in `out`
      std::size_t head;   // its symbols before its last 32 KiB
    };
    std::vector<Placed> placed;
    bool last = false;
    bool valid = true;
    for (std::size_t k = 0; k < lanes && !last && valid; ++k) {
      Chunk& chunk = round[k];
      const bool counted = k == 0 || (chunk.stop != Stop::Invalid && SameStart(stream, at, chunk.startBit));
      if (counts != nullptr && k > 0 && nominal(k) < streamBits) {
        ++counts->speculative;
        if (counted) ++counts->counted;
      }
      if (!counted) {
        if (at >= streamBits) return false;
        DecodeKnown(stream, at, std::max(at + 1, std::min(nominal(k + 1), streamBits)), window(), SIZE_MAX, chunk);
      }
      if (chunk.stop != Stop::Reached && chunk.stop != Stop::Last) return false;
      const std::size_t before = out.size();
      const std::size_t head = chunk.symbols.size() - std::min(chunk.symbols.size(), kWindow);
      out.resize(before + chunk.symbols.size());
      valid = Resolve(std::span<const Symbol>(chunk.symbols).subspan(head), WindowBefore(out, before),
                      std::span(out).subspan(before + head));
      placed.push_back({k, before, head});
      at = chunk.endBit;
      last = chunk.stop == Stop::Last;
    }
    // Each chunk's window lies in the last 32 KiB of those before it, all
    // resolved now.
    std::vector<std::uint8_t> ok(placed.size(), 1);
    jobs.Start(placed.size(), [&](std::size_t j) {
      const Placed& p = placed[j];
      ok[j] = Resolve(std::span<const Symbol>(round[p.chunk].symbols).first(p.head), WindowBefore(out, p.at),
                      std::span(out).subspan(p.at, p.head));
    });
    jobs.Wait();
    if (!valid || std::find(ok.begin(), ok.end(), 0) != ok.end()) return false;
    if (last) {
      endBit = at;
      return true;
    }
  }
}

}  // namespace Inflate
