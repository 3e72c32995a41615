// Both stages follow zlib's own streaming pattern: the caller hands in what it
// has and takes out what fits, and the zlib stream is ended on every path,
// here by the state's destructor.
#include "format/Compress.h"

#include "format/deflate/Encoder.h"

#include <zlib.h>
#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace Compress {

namespace {

// The most that one zlib call is handed, since its counters are 32 bits.
constexpr std::size_t kMaxCall = 1u << 30;

uInt Clamp(std::size_t size) { return static_cast<uInt>(std::min(size, kMaxCall)); }

// A zlib return that ends the stream as damaged; Z_BUF_ERROR only says that
// no progress was possible this time.
bool IsFailure(int status) { return status == Z_NEED_DICT || (status < 0 && status != Z_BUF_ERROR); }

// One zlib call on the front of `input` and at most `room` bytes of
// `output`; both are advanced past what it took and gave.
template <typename Call>
int Step(z_stream& z, std::span<const std::uint8_t>& input, std::span<std::uint8_t>& output, std::size_t room,
         Call call) {
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = Clamp(input.size());
  z.next_out = output.data();
  z.avail_out = Clamp(room);
  const uInt inBefore = z.avail_in;
  const uInt outBefore = z.avail_out;
  const int status = call(z);
  input = input.subspan(inBefore - z.avail_in);
  output = output.subspan(outBefore - z.avail_out);
  return status;
}

}  // namespace

struct Deflater::State {
  z_stream stream{};
  bool ok = false;
  bool noMemory = false;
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
  const int status = s.ok ? deflateReset(&s.stream)
                          : deflateInit2(&s.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
  s.ok = status == Z_OK;
  s.noMemory = status == Z_MEM_ERROR;
}

Deflater::~Deflater() = default;

bool Deflater::ok() const { return state_->ok; }

bool Deflater::OutOfMemory() const { return state_->noMemory; }

Status Deflater::Run(std::span<const std::uint8_t>& input, std::span<std::uint8_t>& output, bool finish) {
  State& s = *state_;
  if (!s.ok) return Status::Error;
  if (s.ended) return Status::End;
  while (s.fieldGiven < kLengthField && !output.empty()) {
    output[0] = s.field[s.fieldGiven++];
    output = output.subspan(1);
  }
  if (output.empty()) return Status::Ok;

  const int status = Step(s.stream, input, output, output.size(),
                          [finish](z_stream& z) { return deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH); });
  if (status == Z_STREAM_END) {
    s.ended = true;
    return Status::End;
  }
  return status == Z_STREAM_ERROR ? Status::Error : Status::Ok;
}

struct ParallelDeflater::State {
  State(std::uint64_t size, std::size_t lanes, std::size_t segment, Deflate::JobRunner& run)
      : encoder(size, lanes, segment, run) {
    for (std::size_t i = 0; i < kLengthField; ++i) pending.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  }
  Deflate::Encoder encoder;
  // What the encoder has written and the caller not yet taken.
  std::vector<std::uint8_t> pending;
  std::size_t given = 0;
  bool finished = false;
  bool failed = false;
};

ParallelDeflater::ParallelDeflater(std::uint64_t size, std::size_t lanes, std::size_t segment, Deflate::JobRunner& run)
    : state_(std::make_unique<State>(size, lanes, segment, run)) {}

ParallelDeflater::~ParallelDeflater() = default;

Status ParallelDeflater::Run(std::span<const std::uint8_t>& input, std::span<std::uint8_t>& output, bool finish) {
  State& s = *state_;
  for (;;) {
    if (s.failed) return Status::Error;
    const std::size_t give = std::min(output.size(), s.pending.size() - s.given);
    std::copy_n(s.pending.begin() + static_cast<std::ptrdiff_t>(s.given), give, output.begin());
    output = output.subspan(give);
    s.given += give;
    if (s.given < s.pending.size()) return Status::Ok;
    s.pending.clear();
    s.given = 0;
    if (s.finished) return Status::End;
    if (!input.empty()) {
      s.failed = !s.encoder.Write(input, s.pending);
      input = {};
    } else if (finish) {
      s.failed = !s.encoder.Finish(s.pending);
      s.finished = true;
    } else {
      return Status::Ok;
    }
  }
}

namespace {

// A probe that takes zlib's parse through its slides, its lazy matches and
// its three codings: text, runs, periods and scattered bytes.
std::vector<std::uint8_t> Probe() {
  std::vector<std::uint8_t> probe;
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return static_cast<std::uint8_t>(state >> 16);
  };
  static constexpr std::string_view kWords[] = {"kelve ", "file ", "the ", "of ", "block ", "\n"};
  while (probe.size() < 70000) {
    const std::string_view word = kWords[next() % 6];
    probe.insert(probe.end(), word.begin(), word.end());
  }
  for (int i = 0; i < 40000; ++i) probe.push_back(next());
  probe.insert(probe.end(), 3000, 0x41);
  for (int i = 0; i < 30000; ++i) probe.push_back(static_cast<std::uint8_t>(i % 7 == 0 ? next() : i % 251));
  return probe;
}

bool ProbeAgrees() {
  const std::vector<std::uint8_t> probe = Probe();
  Deflater zlib(static_cast<std::uint32_t>(probe.size()));
  Deflate::InOrder inOrder;
  ParallelDeflater ours(probe.size(), 2, 65536, inOrder);
  std::vector<std::uint8_t> streams[2];
  for (int which = 0; which < 2; ++which) {
    std::span<const std::uint8_t> rest(probe);
    std::vector<std::uint8_t> room(65536);
    for (;;) {
      std::span<const std::uint8_t> piece = rest.first(std::min<std::size_t>(61440, rest.size()));
      rest = rest.subspan(piece.size());
      Status status = Status::Ok;
      do {
        std::span<std::uint8_t> space(room);
        status = which == 0 ? zlib.Run(piece, space, rest.empty()) : ours.Run(piece, space, rest.empty());
        streams[which].insert(streams[which].end(), room.begin(),
                              room.end() - static_cast<std::ptrdiff_t>(space.size()));
        if (status == Status::Error) return false;
      } while (status != Status::End && (rest.empty() || !piece.empty()));
      if (status == Status::End) break;
    }
  }
  return streams[0] == streams[1];
}

}  // namespace

bool ParallelDeflater::Available() {
  // The version whose deflate the encoder models.
  static const bool available = std::string_view(zlibVersion()) == "1.2.13" && ProbeAgrees();
  return available;
}

struct Inflater::State {
  z_stream stream{};
  bool ok = false;
  bool noMemory = false;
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
  s.noMemory = false;
  const int status = s.ok ? inflateReset(&s.stream) : inflateInit2(&s.stream, 15);
  s.ok = status == Z_OK;
  s.noMemory = status == Z_MEM_ERROR;
}

Inflater::~Inflater() = default;

bool Inflater::ok() const { return state_->ok; }

bool Inflater::OutOfMemory() const { return state_->noMemory; }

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
    const std::size_t before = output.size();
    const int status = Step(z, input, output, want, [](z_stream& stream) { return inflate(&stream, Z_NO_FLUSH); });
    const std::size_t produced = before - output.size();
    s.remaining -= produced;
    // zlib takes its window at the first output: a failure to get it says
    // nothing of the data.
    s.noMemory = status == Z_MEM_ERROR;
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
    s.noMemory = status == Z_MEM_ERROR;
    if (IsFailure(status) || z.avail_out == 0) return s.Fail();
    if (status == Z_STREAM_END) {
      s.done = true;
      return input.empty() ? Status::End : s.Fail();
    }
    if (input.empty()) return Status::Ok;
  }
}

std::uint32_t Adler32(std::uint32_t adler, std::span<const std::uint8_t> bytes) {
  uLong value = adler;
  while (!bytes.empty()) {
    const uInt take = Clamp(bytes.size());
    value = adler32(value, bytes.data(), take);
    bytes = bytes.subspan(take);
  }
  return static_cast<std::uint32_t>(value);
}

std::uint32_t Adler32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength) {
  // Only the length modulo 65521 counts; zlib's z_off_t may be 32 bits.
  constexpr std::uint64_t kBase = 65521;
  return static_cast<std::uint32_t>(adler32_combine(first, second, static_cast<z_off_t>(secondLength % kBase)));
}

struct BlockInflater::State {
  z_stream stream{};
  bool ok = false;
  bool noMemory = false;

  ~State() {
    if (ok) inflateEnd(&stream);
  }
};

BlockInflater::BlockInflater() : state_(std::make_unique<State>()) {
  State& s = *state_;
  const int status = inflateInit2(&s.stream, -15);
  s.ok = status == Z_OK;
  s.noMemory = status == Z_MEM_ERROR;
}

BlockInflater::~BlockInflater() = default;

bool BlockInflater::ok() const { return state_->ok; }

bool BlockInflater::OutOfMemory() const { return state_->noMemory; }

bool BlockInflater::Start(std::uint8_t first, unsigned bitInByte, std::span<const std::uint8_t> window) {
  State& s = *state_;
  if (!s.ok) return false;
  z_stream& z = s.stream;
  if (inflateReset(&z) != Z_OK) return false;
  if (!window.empty() && inflateSetDictionary(&z, window.data(), Clamp(window.size())) != Z_OK) return false;
  if (bitInByte != 0 && inflatePrime(&z, static_cast<int>(8 - bitInByte), first >> bitInByte) != Z_OK) return false;
  return true;
}

BlockInflater::Stop BlockInflater::Run(std::span<const std::uint8_t>& input, std::span<std::uint8_t>& output) {
  State& s = *state_;
  if (!s.ok) return Stop::Error;
  z_stream& z = s.stream;
  // Z_BLOCK: back at each block's end, with the bits pending in data_type.
  const int status = Step(z, input, output, output.size(), [](z_stream& stream) { return inflate(&stream, Z_BLOCK); });
  s.noMemory = status == Z_MEM_ERROR;
  if (status == Z_STREAM_END) return Stop::Last;
  if (IsFailure(status)) return Stop::Error;
  // At a block's end, 64 says that it was the last: its end is the
  // stream's, which zlib reports only on the next call.
  if ((z.data_type & 128) != 0) return (z.data_type & 64) != 0 ? Stop::Last : Stop::BlockEnd;
  if (z.avail_out == 0) return Stop::Output;
  return Stop::Input;
}

unsigned BlockInflater::PendingBits() const { return static_cast<unsigned>(state_->stream.data_type & 63); }

}  // namespace Compress
