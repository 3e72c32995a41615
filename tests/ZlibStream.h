// zlib's own stream of some data at the program's settings, fed as the
// program feeds it: the reference that our encoder is held against.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace testing_support {

// In pieces of 61440 bytes, into room of 65536; aborts where zlib fails.
inline std::vector<std::uint8_t> ZlibStream(const std::vector<std::uint8_t>& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::vector<std::uint8_t> out, room(65536);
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
      if (status == Z_STREAM_ERROR) std::abort();
      out.insert(out.end(), room.begin(), room.end() - z.avail_out);
    } while (z.avail_out == 0 || (finish && status != Z_STREAM_END));
    offset += piece;
    if (finish) break;
  }
  deflateEnd(&z);
  return out;
}

}  // namespace testing_support
