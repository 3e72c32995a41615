// Fuzzes our deflate decoder against zlib's inflate: the input, taken as a
// raw deflate stream, must be refused by both or decoded by both to the
// same bytes, and inflated in chunks to the same verdict and bytes; or, compressed by zlib at a level that the input
// picks, it must decode from each block start with the window before it unknown to zlib's bytes once the window is
// resolved. The first byte picks the way.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "format/inflate/Chunks.h"
#include "format/inflate/Decoder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kMost = 1u << 20;

void Check(bool holds) {
  if (!holds) std::abort();
}

// zlib's raw inflate: Z_STREAM_END, Z_DATA_ERROR or Z_BUF_ERROR (too little
// input, or more than kMost bytes out).
int ZlibRaw(const std::uint8_t* input, std::size_t size, Bytes& out) {
  z_stream z{};
  Check(inflateInit2(&z, -15) == Z_OK);
  out.assign(kMost, 0);
  z.next_in = const_cast<Bytef*>(input);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int status = inflate(&z, Z_FINISH);
  if (status == Z_BUF_ERROR && z.avail_out == 0) status = Z_MEM_ERROR;  // out of room: not compared
  out.resize(z.total_out);
  inflateEnd(&z);
  return status;
}

void AsRawStream(const std::uint8_t* input, std::size_t size) {
  Bytes zlib;
  const int status = ZlibRaw(input, size, zlib);
  std::vector<Inflate::Symbol> out;
  const Inflate::Decoded decoded = Inflate::DecodeBlocks({input, size}, 0, UINT64_MAX, false, out, kMost);
  if (status == Z_MEM_ERROR) return;
  Check((decoded.stop == Inflate::Stop::Last) == (status == Z_STREAM_END));
  // In chunks, on lanes in order: the whole decode's verdict and bytes.
  if (size > 0 && decoded.stop != Inflate::Stop::Full) {
    Deflate::InOrder jobs;
    Bytes chunked;
    std::uint64_t endBit = 0;
    const std::size_t chunk = 1 + input[size - 1] * 37u % 4096;
    const bool whole = decoded.stop == Inflate::Stop::Last;
    Check(Inflate::InflateInChunks({input, size}, 0, chunk, 1 + input[0] % 8, jobs, chunked, endBit) == whole);
    Check(!whole || (endBit == decoded.endBit && chunked.size() == out.size() &&
                     std::equal(out.begin(), out.end(), chunked.begin())));
  }
  if (status != Z_STREAM_END) return;
  Check(out.size() == zlib.size() && std::equal(out.begin(), out.end(), zlib.begin()));
  // From any bit, with the window unknown, whatever it decodes resolves.
  const std::uint64_t from = size > 1 ? input[0] * 8u % (8 * size) : 0;
  out.clear();
  if (Inflate::DecodeBlocks({input, size}, from, UINT64_MAX, true, out, kMost).stop != Inflate::Stop::Invalid) {
    Bytes bytes(out.size());
    Check(Inflate::Resolve(out, Bytes(Inflate::kWindow, 0), bytes));
  }
}

void FromBlockStarts(int level, const std::uint8_t* input, std::size_t size) {
  const Bytes data(input, input + size);
  uLongf length = compressBound(static_cast<uLong>(size));
  Bytes stream(length);
  Check(compress2(stream.data(), &length, data.data(), static_cast<uLong>(size), level) == Z_OK);
  stream.resize(length);
  z_stream z{};
  Check(inflateInit(&z) == Z_OK);
  Bytes room(size + 1);
  z.next_in = stream.data();
  z.avail_in = static_cast<uInt>(stream.size());
  for (;;) {
    z.next_out = room.data() + z.total_out;
    z.avail_out = static_cast<uInt>(room.size() - z.total_out);
    const int status = inflate(&z, Z_BLOCK);
    if (status == Z_STREAM_END) break;
    Check(status == Z_OK);
    if ((z.data_type & 128) == 0 || (z.data_type & 64) != 0) continue;
    const std::uint64_t bit = 8 * std::uint64_t{z.total_in} - (z.data_type & 7);
    const std::size_t before = z.total_out;
    std::vector<Inflate::Symbol> out;
    Check(Inflate::DecodeBlocks(stream, bit, UINT64_MAX, true, out, kMost).stop == Inflate::Stop::Last);
    Check(out.size() == size - before);
    const std::size_t windowFrom = before - std::min(before, Inflate::kWindow);
    Bytes bytes(out.size());
    Check(Inflate::Resolve(out, {data.data() + windowFrom, before - windowFrom}, bytes));
    Check(std::equal(bytes.begin(), bytes.end(), data.begin() + static_cast<std::ptrdiff_t>(before)));
  }
  inflateEnd(&z);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size < 1) return 0;
  if (input[0] % 2 == 0)
    AsRawStream(input + 1, size - 1);
  else
    FromBlockStarts(input[0] / 2 % 10, input + 1, size - 1);
  return 0;
}
