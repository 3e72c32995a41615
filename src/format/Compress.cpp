// Both stages follow zlib's own streaming pattern: the caller hands in what it
// has and takes out what fits, and the zlib stream is ended on every path,
// here by the state's destructor.
#include "format/Compress.h"

#include <zlib.h>
#include <algorithm>
#include <array>

namespace Compress {

namespace {

// The most that one zlib call is handed, since its counters are 32 bits.
constexpr std::size_t kMaxCall = 1u << 30;

uInt Clamp(std::size_t size) { return static_cast<uInt>(std::min(size, kMaxCall)); }

// A zlib return that ends the stream as damaged; Z_BUF_ERROR only says that
// no progress was possible this time.
bool IsFailure(int status) { return status == Z_NEED_DICT || (status < 0 && status != Z_BUF_ERROR); }

}  // namespace

struct Deflater::State {
  z_stream stream{};
  bool ok = false;
  bool ended = false;
  std::array<std::uint8_t, kLengthField> field{};
  std::size_t fieldGiven = 0;

  ~State() {
    if (ok) deflateEnd(&stream);
  }
};

Deflater::Deflater(std::uint32_t length) : state_(std::make_unique<State>()) { Restart(length); }

void Deflater::Restart(std::uint32_t length) {
  State& s = *state_;
  for (std::size_t i = 0; i < kLengthField; ++i) s.field[i] = static_cast<std::uint8_t>(length >> (8 * i));
  s.fieldGiven = 0;
  s.ended = false;
  // The default level, a 32 KiB window and memory level 8: the stream that
  // every kelved file holds. A reset keeps these and the memory, and gives
  // the stream that a new state would.
  if (s.ok)
    s.ok = deflateReset(&s.stream) == Z_OK;
  else
    s.ok = deflateInit2(&s.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

Deflater::~Deflater() = default;

bool Deflater::ok() const { return state_->ok; }

Status Deflater::Run(std::span<const std::uint8_t>& input, std::span<std::uint8_t>& output, bool finish) {
  State& s = *state_;
  if (!s.ok) return Status::Error;
  if (s.ended) return Status::End;
  while (s.fieldGiven < kLengthField && !output.empty()) {
    output[0] = s.field[s.fieldGiven++];
    output = output.subspan(1);
  }
  if (output.empty()) return Status::Ok;

  z_stream& z = s.stream;
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = Clamp(input.size());
  z.next_out = output.data();
  z.avail_out = Clamp(output.size());
  const uInt inBefore = z.avail_in;
  const uInt outBefore = z.avail_out;
  const int status = deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
  input = input.subspan(inBefore - z.avail_in);
  output = output.subspan(outBefore - z.avail_out);
  if (status == Z_STREAM_END) {
    s.ended = true;
    return Status::End;
  }
  return status == Z_STREAM_ERROR ? Status::Error : Status::Ok;
}

struct Inflater::State {
  z_stream stream{};
  bool ok = false;
  bool failed = false;
  bool done = false;
  std::array<std::uint8_t, kLengthField> field{};
  std::size_t fieldGot = 0;
  std::uint64_t length = 0;
  std::uint64_t remaining = 0;

  ~State() {
    if (ok) inflateEnd(&stream);
  }

  Status Fail() {
    failed = true;
    return Status::Error;
  }
};

Inflater::Inflater() : state_(std::make_unique<State>()) { Restart(); }

void Inflater::Restart() {
  State& s = *state_;
  s.failed = false;
  s.done = false;
  s.fieldGot = 0;
  s.length = 0;
  s.remaining = 0;
  if (s.ok)
    s.ok = inflateReset(&s.stream) == Z_OK;
  else
    s.ok = inflateInit2(&s.stream, 15) == Z_OK;
}

Inflater::~Inflater() = default;

bool Inflater::ok() const { return state_->ok; }

bool Inflater::Finished() const { return state_->done; }

Status Inflater::Run(std::span<const std::uint8_t>& input, std::span<std::uint8_t>& output) {
  State& s = *state_;
  if (!s.ok || s.failed) return Status::Error;
  // Nothing may follow the stream.
  if (s.done) return input.empty() ? Status::End : s.Fail();
  if (s.fieldGot < kLengthField) {
    while (s.fieldGot < kLengthField && !input.empty()) {
      s.field[s.fieldGot++] = input[0];
      input = input.subspan(1);
    }
    if (s.fieldGot < kLengthField) return Status::Ok;
    for (std::size_t i = 0; i < kLengthField; ++i) s.length |= std::uint64_t{s.field[i]} << (8 * i);
    s.remaining = s.length;
  }

  z_stream& z = s.stream;
  // Produce exactly the stored count of bytes.
  if (s.remaining > 0) {
    if (output.empty()) return Status::Ok;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(s.remaining, output.size()));
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = Clamp(input.size());
    z.next_out = output.data();
    z.avail_out = Clamp(want);
    const uInt inBefore = z.avail_in;
    const uInt outBefore = z.avail_out;
    const int status = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = outBefore - z.avail_out;
    input = input.subspan(inBefore - z.avail_in);
    output = output.subspan(produced);
    s.remaining -= produced;
    if (IsFailure(status)) return s.Fail();
    if (status == Z_STREAM_END) {
      // The stream holds fewer bytes than its length field gives.
      if (s.remaining > 0) return s.Fail();
      s.done = true;
      return input.empty() ? Status::End : s.Fail();
    }
    if (s.remaining > 0) return Status::Ok;
  }

  // With the count produced, the stream must end here, with its check value
  // intact: zlib verifies it when it reaches the stream's end. A stream that
  // gives more holds more data than its length field says, and is damaged.
  // zlib may hold the last bits of the stream already, so it is asked even
  // when no input is left.
  for (;;) {
    std::uint8_t extra = 0;
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = Clamp(input.size());
    z.next_out = &extra;
    z.avail_out = 1;
    const uInt inBefore = z.avail_in;
    const int status = inflate(&z, Z_NO_FLUSH);
    input = input.subspan(inBefore - z.avail_in);
    if (IsFailure(status) || z.avail_out == 0) return s.Fail();
    if (status == Z_STREAM_END) {
      s.done = true;
      return input.empty() ? Status::End : s.Fail();
    }
    if (input.empty()) return Status::Ok;
  }
}

}  // namespace Compress
