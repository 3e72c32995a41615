/*
 * Builds zlib streams for decoder tests, each paired with the bytes it was made from. Cases()
 * makes its data in memory, crosses each kind with each setting and passes every pair to
 * Compressed(), which feeds the input to zlib's deflate and writes to a single output buffer. The
 * random bytes come from a fixed starting state, so they are the same on every run.
 */
#include "Streams.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace testing_support {

namespace {

struct Setting {
  const char* what;
  int level;
  int strategy;
  int flush;  // Z_NO_FLUSH, or a flush every kFlushEvery bytes
};
constexpr std::size_t kFlushEvery = 10000;

}  // namespace

Bytes Compressed(const Bytes& data, int level, int strategy, int flush) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy) != Z_OK) std::abort();
  // deflateBound() reckons with one finishing call, so the rest is headroom for the flushes:
  // 300,000 bytes get 3,000 + 64 * 31 = 4,984 more. The loop never supplies a second buffer, so
  // the whole stream must fit in this one.
  Bytes out(deflateBound(&z, data.size()) + data.size() / 100 + 64 * (data.size() / kFlushEvery + 1));
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  for (std::size_t at = 0;;) {
    // With a flush, 25,000 bytes go in as 10,000, 10,000 and 5,000, the last with Z_FINISH. Empty
    // data still makes one finishing call, with no input.
    const std::size_t piece = flush == Z_NO_FLUSH ? data.size() - at : std::min(kFlushEvery, data.size() - at);
    const bool finish = at + piece == data.size();
    z.next_in = const_cast<Bytef*>(data.data() + at);
    z.avail_in = static_cast<uInt>(piece);
    // Input left over means that the output buffer filled up.
    if (deflate(&z, finish ? Z_FINISH : flush) == Z_STREAM_ERROR || z.avail_in != 0) std::abort();
    at += piece;
    if (finish) break;
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::vector<Case> Cases() {
  Bytes period(150000), text, random(100000);
  std::uint32_t state = 9;
  for (std::uint8_t& byte : random) {
    state = state * 1664525u + 1013904223u;
    // The low bits of a generator modulo 2^32 repeat after few steps, so the byte is taken from
    // the top.
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  for (std::size_t i = 0; i < period.size(); ++i) period[i] = static_cast<std::uint8_t>("abc"[i % 3]);
  const std::string words =
      "a deflate stream has no index; where a block starts is known only once the block "
      "before it is decoded, and a back-reference may reach 32 KiB back. ";
  while (text.size() < 200000) text.insert(text.end(), words.begin(), words.end());
  // Runs of every short period, whose copies overlap what they write: each
  // period's pattern from the random bytes, repeated for some 3,000 bytes.
  Bytes periods;
  for (std::size_t period = 1; period <= 20; ++period)
    for (std::size_t i = 0; i < 3000 + 97 * period; ++i) periods.push_back(random[period * 31 + i % period]);
  const struct {
    const char* what;
    Bytes data;
  } kinds[] = {{"mixed", MixedData(300000, 5)},
               // A deflate stream as data, whose stored and coded forms hold
               // what looks like block headers.
               {"a deflate stream", Compressed(MixedData(100000, 7), 6, Z_DEFAULT_STRATEGY, Z_NO_FLUSH)},
               {"zeros", Bytes(120000, 0)},
               {"random", random},
               {"period of 3", period},
               {"periods of 1 to 20", periods},
               {"text", text},
               {"empty", Bytes()}};
  const Setting settings[] = {
      {"level 6", 6, Z_DEFAULT_STRATEGY, Z_NO_FLUSH},
      {"level 1", 1, Z_DEFAULT_STRATEGY, Z_NO_FLUSH},
      {"level 9", 9, Z_DEFAULT_STRATEGY, Z_NO_FLUSH},
      {"stored", 0, Z_DEFAULT_STRATEGY, Z_NO_FLUSH},
      {"fixed codes", 6, Z_FIXED, Z_NO_FLUSH},
      {"Huffman only", 6, Z_HUFFMAN_ONLY, Z_NO_FLUSH},
      {"runs", 6, Z_RLE, Z_NO_FLUSH},
      {"sync flushes", 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH},
      {"full flushes", 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH},
  };
  // Eight kinds by nine settings give 72 cases, named like "zeros, level 6".
  std::vector<Case> cases;
  for (const auto& kind : kinds)
    for (const Setting& setting : settings)
      cases.push_back({std::string(kind.what) + ", " + setting.what, kind.data,
                       Compressed(kind.data, setting.level, setting.strategy, setting.flush)});
  return cases;
}

}  // namespace testing_support
