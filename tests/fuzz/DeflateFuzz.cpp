// Fuzzes our deflate encoder against the zlib that the build links: any
// input, in segments of any size on any number of lanes, must give zlib's
// bytes, or the target aborts. The first byte picks the lanes and the
// segments; the second whether the rest is the data itself or pairs of a
// byte and a count, spelled out, so that runs and repetitions reach past
// zlib's window.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "format/Deflate.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Zlib(const Bytes& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  Bytes out, room(65536);
  std::size_t offset = 0;
  for (;;) {
    const std::size_t piece = std::min<std::size_t>(61440, data.size() - offset);
    const bool finish = offset + piece == data.size();
    z.next_in = const_cast<Bytef*>(data.data() + offset);
    z.avail_in = static_cast<uInt>(piece);
    int status = Z_OK;
    do {
      z.next_out = room.data();
      z.avail_out = static_cast<uInt>(room.size());
      status = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
      out.insert(out.end(), room.begin(), room.end() - z.avail_out);
    } while (z.avail_out == 0 || (finish && status != Z_STREAM_END));
    offset += piece;
    if (finish) break;
  }
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t lanes = 1 + input[0] % 4;
  const std::size_t segment = 1024u << (input[0] / 4 % 4);
  Bytes data;
  if (input[1] % 2 == 0) {
    data.assign(input + 2, input + size);
  } else {
    for (std::size_t i = 2; i + 1 < size && data.size() < (1u << 20); i += 2)
      data.insert(data.end(), 1 + std::size_t{input[i + 1]} * (input[i + 1] >= 200 ? 256 : 1), input[i]);
  }
  Deflate::InOrder inOrder;
  Deflate::Encoder encoder(data.size(), lanes, segment, inOrder);
  Bytes ours;
  const std::size_t piece = 1 + input[1] / 2 * 517;
  for (std::size_t offset = 0; offset < data.size(); offset += piece) {
    const std::size_t take = std::min(piece, data.size() - offset);
    if (!encoder.Write({data.data() + offset, take}, ours)) std::abort();
  }
  if (!encoder.Finish(ours)) std::abort();
  if (ours != Zlib(data)) {
    std::fprintf(stderr, "our stream differs from zlib's: %zu bytes of data, %zu lanes of %zu\n", data.size(), lanes,
                 segment);
    std::abort();
  }
  return 0;
}
