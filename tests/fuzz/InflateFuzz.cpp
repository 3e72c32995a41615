// Fuzzes our deflate decoder against zlib's inflate: the input, taken as a
// raw deflate stream, must be refused by both or decoded by both to the
// same bytes, and inflated in chunks to the same verdict and bytes; or, compressed by zlib at a level that the input
// picks, it must decode from each block start with the window before it unknown to zlib's bytes once the window is
// resolved. Or the input, as it is or compressed by zlib with a bit flipped, is the body of a kelved file, which the
// unkelve on lanes must restore or refuse as the serial unkelve does. The first byte picks the way.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/JobPool.h"
#include "engine/Pipeline.h"
#include "format/Compress.h"
#include "format/Format.h"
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

struct Unkelved {
  Kelve::Cause cause;
  Bytes plain;
};

Unkelved Unkelve(Kelve::Workers& workers, const Bytes& body, std::size_t blockSize) {
  Unkelved result{};
  std::size_t at = 0;
  const Kelve::ReadFunction read = [&](std::span<std::uint8_t> buffer, std::size_t& got) {
    got = std::min(buffer.size(), body.size() - at);
    std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(at), got, buffer.begin());
    at += got;
    return true;
  };
  const Kelve::WriteFunction write = [&](std::span<const std::uint8_t> piece) {
    result.plain.insert(result.plain.end(), piece.begin(), piece.end());
    return true;
  };
  result.cause =
      Kelve::UnkelveStream(read, write, {1, 2}, blockSize, Kelve::kHeaderSize + body.size(), workers, nullptr);
  return result;
}

// The container (the length field, then the zlib stream) scrambled into a
// body, unkelved serially and on lanes in chunks that the input picks.
void AsBody(Bytes container, std::uint8_t pick) {
  const std::size_t blockSize = Kelve::kMinBufferSize + pick * 997u;
  Kelve::Scrambler(Kelve::CheckPair{1, 2}, blockSize, Kelve::Direction::Kelve).Run(container);
  static Kelve::Workers serial;
  static Kelve::JobPool pool(2);
  static Kelve::Workers onLanes;
  if (!onLanes.jobs) {
    onLanes.lanes = 3;
    onLanes.parallelFrom = 0;
    onLanes.inflateLanesFrom = 2;
    onLanes.inflateSpare = 0;
    onLanes.jobs = std::make_unique<Kelve::JobPool::Runner>(&pool);
  }
  onLanes.inflateChunk = 64 + pick * 61u;
  const Unkelved expected = Unkelve(serial, container, blockSize);
  const Unkelved got = Unkelve(onLanes, container, blockSize);
  Check(got.cause == expected.cause);
  Check(got.cause != Kelve::Cause::None || got.plain == expected.plain);
}

// zlib's container of the input at a level it picks, with a bit flipped
// where it says.
void AsDamagedBody(const std::uint8_t* input, std::size_t size) {
  if (size < 4) return;
  const Bytes data(input + 4, input + size);
  uLongf length = compressBound(static_cast<uLong>(data.size()));
  Bytes container(Compress::kLengthField + length);
  for (std::size_t i = 0; i < Compress::kLengthField; ++i)
    container[i] = static_cast<std::uint8_t>(data.size() >> (8 * i));
  Check(compress2(container.data() + Compress::kLengthField, &length, data.data(), static_cast<uLong>(data.size()),
                  input[0] % 10) == Z_OK);
  container.resize(Compress::kLengthField + length);
  if (input[1] % 2 == 1) {
    const std::size_t bit = (std::size_t{input[2]} << 8 | input[3]) * 131u % (8 * container.size());
    container[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  }
  AsBody(std::move(container), input[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
  if (size < 2) return 0;
  switch (input[0] % 4) {
    case 0:
      AsRawStream(input + 1, size - 1);
      break;
    case 1:
      FromBlockStarts(input[0] / 4 % 10, input + 1, size - 1);
      break;
    case 2:
      AsBody(Bytes(input + 2, input + size), input[1]);
      break;
    default:
      AsDamagedBody(input + 1, size - 1);
      break;
  }
  return 0;
}
