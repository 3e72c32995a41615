// Fuzzes our deflate encoder against the zlib that the build links: any
// input, in segments of any size on any number of lanes, must give zlib's
// bytes, or the target aborts. The first byte picks the lanes and the
// segments; the second whether the rest is the data itself or pairs of a
// byte and a count, spelled out, so that runs and repetitions reach past
// zlib's window.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ZlibStream.h"
#include "format/deflate/Blocks.h"
#include "format/deflate/Encoder.h"
#include "format/deflate/Parse.h"

using Bytes = std::vector<std::uint8_t>;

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
  if (ours != testing_support::ZlibStream(data)) {
    std::fprintf(stderr, "our stream differs from zlib's: %zu bytes of data, %zu lanes of %zu\n", data.size(), lanes,
                 segment);
    std::abort();
  }
  return 0;
}
