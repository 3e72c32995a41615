// Our deflate decoder, held against zlib's inflate: whole streams that zlib
// writes at several levels, strategies and flush points; each stream again
// from every block start with the window before it unknown; and damaged
// streams, which it must refuse where zlib refuses them.
#include "format/inflate/Chunks.h"
#include "format/inflate/Decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Streams.h"
#include "TestSupport.h"
#include "engine/JobPool.h"

namespace {

using testing_support::Bytes;
using testing_support::Case;
using testing_support::Cases;
using testing_support::Compressed;
using testing_support::MixedData;

constexpr std::size_t kNoLimit = SIZE_MAX;

// Where zlib finds each block to start: its bit in the stream and how many
// bytes come before it.
struct Start {
  std::uint64_t bit;
  std::size_t bytes;
};
std::vector<Start> BlockStarts(const Bytes& stream) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) std::abort();
  Bytes out(1 << 16);
  std::vector<Start> starts;
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  for (;;) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_BLOCK);
    if (status == Z_STREAM_END) break;
    if (status != Z_OK) std::abort();
    if ((z.data_type & 128) != 0 && (z.data_type & 64) == 0)
      starts.push_back({8 * std::uint64_t{z.total_in} - (z.data_type & 7), z.total_out});
  }
  inflateEnd(&z);
  // Each end of a block is reported once; the header's end is the first.
  starts.erase(std::unique(starts.begin(), starts.end(), [](const Start& a, const Start& b) { return a.bit == b.bit; }),
               starts.end());
  return starts;
}

// What zlib's inflate makes of a whole stream, the Adler-32 aside, with
// the bytes that it gave in `out`.
enum class Zlib { Decodes, EndsEarly, Refuses };
Zlib ZlibInflates(const Bytes& stream, Bytes& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) std::abort();
  out.assign(1 << 22, 0);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  const bool check = status == Z_DATA_ERROR && z.msg != nullptr && std::string(z.msg) == "incorrect data check";
  out.resize(z.total_out);
  inflateEnd(&z);
  if (status == Z_STREAM_END || check) return Zlib::Decodes;
  // The stream ended inside a block, or before its check.
  if (status == Z_BUF_ERROR && z.avail_in == 0 && z.avail_out > 0) return Zlib::EndsEarly;
  return Zlib::Refuses;
}

Bytes Bytes16(const std::vector<Inflate::Symbol>& symbols) {
  Bytes bytes(symbols.size());
  EXPECT_TRUE(Inflate::Resolve(symbols, {}, bytes));
  return bytes;
}

// From the byte after zlib's header to the last block, the bytes that zlib
// inflates, ending at the byte where the Adler-32 follows.
TEST(Inflate, DecodesWholeStreamsAsZlibDoes) {
  for (const Case& c : Cases()) {
    std::vector<Inflate::Symbol> out;
    const Inflate::Decoded decoded = Inflate::DecodeBlocks(c.stream, 16, UINT64_MAX, false, out, kNoLimit);
    ASSERT_EQ(decoded.stop, Inflate::Stop::Last) << c.what;
    EXPECT_EQ(Bytes16(out), c.data) << c.what;
    EXPECT_EQ((decoded.endBit + 7) / 8, c.stream.size() - 4) << c.what;
  }
}

// From each block start that zlib reports, with the window before it
// unknown: block by block to the next start exactly, and whole to the end,
// the bytes resolved with the true window are zlib's.
TEST(Inflate, DecodesFromEveryBlockStartWithTheWindowUnknown) {
  for (const Case& c : Cases()) {
    const std::vector<Start> starts = BlockStarts(c.stream);
    ASSERT_FALSE(starts.empty()) << c.what;
    for (std::size_t k = 0; k < starts.size(); ++k) {
      const Start& start = starts[k];
      const std::size_t windowFrom = start.bytes - std::min(start.bytes, Inflate::kWindow);
      const std::span<const std::uint8_t> window(c.data.data() + windowFrom, start.bytes - windowFrom);
      std::vector<Inflate::Symbol> out;
      const std::uint64_t until = k + 1 < starts.size() ? starts[k + 1].bit : UINT64_MAX;
      const Inflate::Decoded one = Inflate::DecodeBlocks(c.stream, start.bit, until, true, out, kNoLimit);
      ASSERT_EQ(one.stop, k + 1 < starts.size() ? Inflate::Stop::Reached : Inflate::Stop::Last) << c.what << " " << k;
      if (k + 1 < starts.size()) {
        EXPECT_EQ(one.endBit, until) << c.what << " " << k;
      }
      out.clear();
      ASSERT_EQ(Inflate::DecodeBlocks(c.stream, start.bit, UINT64_MAX, true, out, kNoLimit).stop, Inflate::Stop::Last)
          << c.what << " " << k;
      Bytes bytes(out.size());
      ASSERT_TRUE(Inflate::Resolve(out, window, bytes)) << c.what << " " << k;
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), c.data.begin() + static_cast<std::ptrdiff_t>(start.bytes),
                             c.data.end()))
          << c.what << " " << k;
      // From the stream's first block on, nothing reaches into a window.
      if (k == 0) {
        EXPECT_TRUE(
            std::none_of(out.begin(), out.end(), [](Inflate::Symbol s) { return s >= Inflate::kWindowSymbol; }));
      }
    }
  }
}

// A bit flipped in each part of the stream, or the stream cut short: the
// decoder refuses it where zlib does, and otherwise gives zlib's bytes.
TEST(Inflate, RefusesDamagedStreamsWhereZlibDoes) {
  const Bytes data = MixedData(60000, 3);
  for (const int level : {1, 6}) {
    for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
      const Bytes stream = Compressed(data, level, strategy, Z_NO_FLUSH);
      std::vector<Bytes> damaged;
      for (std::size_t bit = 16; bit < 8 * (stream.size() - 4); bit += 8 * stream.size() / 700 + 1) {
        Bytes copy = stream;
        copy[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        damaged.push_back(copy);
      }
      for (const std::size_t cut : {std::size_t{2}, std::size_t{3}, stream.size() / 2, stream.size() - 5})
        damaged.emplace_back(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
      for (std::size_t k = 0; k < damaged.size(); ++k) {
        Bytes zlibBytes;
        const Zlib zlib = ZlibInflates(damaged[k], zlibBytes);
        std::vector<Inflate::Symbol> out;
        const Inflate::Decoded decoded = Inflate::DecodeBlocks(damaged[k], 16, UINT64_MAX, false, out, 1 << 22);
        const bool last = decoded.stop == Inflate::Stop::Last;
        // Where zlib waits for more, the last block ended with no room left
        // for the check, or it did not end.
        const bool checkCut = last && (decoded.endBit + 7) / 8 + 4 > damaged[k].size();
        EXPECT_EQ(last, zlib == Zlib::Decodes || (zlib == Zlib::EndsEarly && checkCut))
            << level << " " << strategy << " case " << k;
        if (last && zlib != Zlib::Refuses) {
          EXPECT_EQ(Bytes16(out), zlibBytes) << "case " << k;
        }
      }
    }
  }
}

// Bits for a crafted block, lowest first; a Huffman code from its first bit.
class BitWriter {
 public:
  void Put(std::uint32_t value, unsigned count) {
    for (unsigned b = 0; b < count; ++b) Bit((value >> b) & 1u);
  }
  void Code(std::uint32_t code, unsigned length) {
    for (unsigned b = length; b-- > 0;) Bit((code >> b) & 1u);
  }
  Bytes Done() const { return bytes_; }

 private:
  void Bit(std::uint32_t bit) {
    if (used_ % 8 == 0) bytes_.push_back(0);
    bytes_.back() = static_cast<std::uint8_t>(bytes_.back() | bit << (used_ % 8));
    ++used_;
  }
  Bytes bytes_;
  unsigned used_ = 0;
};

// A zlib stream of one last dynamic block: the literal/length code gives
// `literals` (symbol, length) and no other; one distance code of one bit;
// the block holds a literal 0 (code 0) and its end (code 1).
Bytes CraftedStream(const std::vector<std::pair<unsigned, unsigned>>& literals) {
  BitWriter bits;
  bits.Put(0x78, 8);
  bits.Put(0x9C, 8);
  bits.Put(1, 1);   // the last block
  bits.Put(2, 2);   // its own codes
  bits.Put(0, 5);   // 257 literal/length lengths
  bits.Put(0, 5);   // 1 distance length
  bits.Put(14, 4);  // 18 code lengths' lengths, in their order:
  // 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1: 0, 1, 2 and 18 of two bits
  for (const unsigned length : {0u, 0u, 2u, 2u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 2u, 0u, 2u})
    bits.Put(length, 3);
  std::vector<unsigned> lengths(258, 0);
  for (const auto& [symbol, length] : literals) lengths[symbol] = length;
  lengths[257] = 1;  // the distance code
  // Their codes: length 0 is 00, 1 is 01, 2 is 10, a run of zeros 11.
  for (std::size_t k = 0; k < lengths.size();) {
    std::size_t zeros = 0;
    while (k + zeros < lengths.size() && lengths[k + zeros] == 0 && zeros < 138) ++zeros;
    if (zeros >= 11) {
      bits.Code(3, 2);
      bits.Put(static_cast<std::uint32_t>(zeros - 11), 7);
      k += zeros;
      continue;
    }
    bits.Code(lengths[k], 2);
    ++k;
  }
  bits.Code(0, 1);  // the literal 0
  bits.Code(1, 1);  // the end of the block
  Bytes stream = bits.Done();
  for (const std::uint8_t byte : {0x00, 0x01, 0x00, 0x01}) stream.push_back(byte);  // Adler-32 of one 0
  return stream;
}

// Codes that zlib refuses, crafted, beside the one that it takes.
TEST(Inflate, RefusesTheCodesThatZlibRefuses) {
  const struct {
    const char* what;
    std::vector<std::pair<unsigned, unsigned>> literals;
    bool valid;
  } crafted[] = {
      {"complete", {{0, 1}, {256, 1}}, true},
      {"incomplete", {{0, 1}, {256, 2}}, false},
      {"over-subscribed", {{0, 1}, {1, 1}, {256, 1}}, false},
      {"without an end of block", {{0, 1}, {1, 1}}, false},
  };
  for (const auto& c : crafted) {
    const Bytes stream = CraftedStream(c.literals);
    Bytes zlibBytes;
    ASSERT_EQ(ZlibInflates(stream, zlibBytes) == Zlib::Decodes, c.valid) << c.what;
    std::vector<Inflate::Symbol> out;
    EXPECT_EQ(Inflate::DecodeBlocks(stream, 16, UINT64_MAX, false, out, kNoLimit).stop,
              c.valid ? Inflate::Stop::Last : Inflate::Stop::Invalid)
        << c.what;
    if (c.valid) {
      EXPECT_EQ(Bytes16(out), Bytes(1, 0));
    }
  }
}

// In chunks at and around the window's size and the blocks' and on one to
// eight lanes, on threads and in order: zlib's bytes, and the end of the
// last block where the whole decode finds it.
TEST(Inflate, InflatesInChunksAsZlibDoes) {
  Kelve::JobPool pool(2);
  for (const Case& c : Cases()) {
    std::vector<Inflate::Symbol> whole;
    const Inflate::Decoded decoded = Inflate::DecodeBlocks(c.stream, 16, UINT64_MAX, false, whole, kNoLimit);
    for (const std::size_t chunk : {std::size_t{600}, std::size_t{4096}, Inflate::kWindow - 1, Inflate::kWindow,
                                    Inflate::kWindow + 1, std::size_t{100000}}) {
      for (const std::size_t lanes : {1u, 2u, 3u, 8u}) {
        Kelve::JobPool::Runner threads(&pool);
        Deflate::InOrder inOrder;
        Deflate::JobRunner& jobs = lanes == 3 ? static_cast<Deflate::JobRunner&>(threads) : inOrder;
        Bytes out;
        std::uint64_t endBit = 0;
        Inflate::ChunkCounts counts;
        ASSERT_TRUE(Inflate::InflateInChunks(c.stream, 16, chunk, lanes, jobs, out, endBit, &counts))
            << c.what << ", chunks of " << chunk << " on " << lanes;
        // Where blocks start more often than chunks, every chunk counts.
        if (c.what == "mixed, level 6" && chunk == Inflate::kWindow && lanes == 8) {
          EXPECT_GT(counts.speculative, 0u);
          EXPECT_EQ(counts.counted, counts.speculative);
        }
        EXPECT_EQ(out, c.data) << c.what << ", chunks of " << chunk << " on " << lanes;
        EXPECT_EQ(endBit, decoded.endBit) << c.what << ", chunks of " << chunk << " on " << lanes;
      }
    }
  }
}

// A damaged stream inflated in chunks is refused where the whole decode,
// and zlib, refuse it, and otherwise gives their bytes.
TEST(Inflate, RefusesDamagedStreamsInChunksAsWhole) {
  const Bytes data = MixedData(200000, 6);
  const Bytes stream = Compressed(data, 6, Z_DEFAULT_STRATEGY, Z_NO_FLUSH);
  for (std::size_t bit = 16; bit < 8 * stream.size(); bit += 8 * stream.size() / 300 + 1) {
    Bytes copy = stream;
    copy[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    std::vector<Inflate::Symbol> whole;
    const Inflate::Decoded decoded = Inflate::DecodeBlocks(copy, 16, UINT64_MAX, false, whole, kNoLimit);
    Deflate::InOrder jobs;
    Bytes out;
    std::uint64_t endBit = 0;
    const bool chunked = Inflate::InflateInChunks(copy, 16, 8192, 4, jobs, out, endBit);
    ASSERT_EQ(chunked, decoded.stop == Inflate::Stop::Last) << "bit " << bit;
    if (chunked) {
      EXPECT_EQ(out, Bytes16(whole)) << "bit " << bit;
      EXPECT_EQ(endBit, decoded.endBit) << "bit " << bit;
    }
  }
}

// A chunk that reaches past the stream's end has no block start there.
TEST(Inflate, FindsNoBlockPastTheEnd) {
  const Bytes stream = Compressed(MixedData(50000, 8), 6, Z_DEFAULT_STRATEGY, Z_NO_FLUSH);
  const std::uint64_t bits = 8 * stream.size();
  EXPECT_EQ(Inflate::FindBlock(stream, bits - 40, bits + 1000), bits + 1000);
  Inflate::Chunk chunk;
  Inflate::DecodeChunk(stream, bits - 200, bits + 1000, 1 << 20, chunk);
  EXPECT_EQ(chunk.stop, Inflate::Stop::Invalid);
}

// More bytes than the room given stop the decoder, with the blocks before
// decoded whole.
TEST(Inflate, StopsWhenTheRoomIsFull) {
  const Bytes data = MixedData(100000, 4);
  const Bytes stream = Compressed(data, 6, Z_DEFAULT_STRATEGY, Z_NO_FLUSH);
  std::vector<Inflate::Symbol> out;
  EXPECT_EQ(Inflate::DecodeBlocks(stream, 16, UINT64_MAX, false, out, 5000).stop, Inflate::Stop::Full);
  EXPECT_LE(out.size(), 5000u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
}

}  // namespace
