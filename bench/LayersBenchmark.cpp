// Throughput of each stage, and of the whole engine, on 64 MiB of mixed text
// and binary data; and of the pieces of a parallel unkelve (our decoder,
// the chunks on lanes, the decipher apart) beside zlib's inflate.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <zlib.h>

#include "TestSupport.h"
#include "engine/JobPool.h"
#include "engine/Kelve.h"
#include "format/Compress.h"
#include "format/Crypt.h"
#include "format/inflate/Chunks.h"
#include "format/inflate/Decoder.h"

namespace {

using testing_support::Bytes;

constexpr std::size_t kSize = 64u << 20;

const Bytes& Data() {
  static const Bytes data = testing_support::MixedData(kSize, 42);
  return data;
}

void Encipher(benchmark::State& state) {
  Data();
  Bytes out(kSize, 0);
  for (auto _ : state) {
    Crypt::CipherStream(Crypt::DefaultKey(), Crypt::Mode::Encipher).Run(Data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void Decipher(benchmark::State& state) {
  Data();
  Bytes out(kSize, 0);
  for (auto _ : state) {
    Crypt::CipherStream(Crypt::DefaultKey(), Crypt::Mode::Decipher).Run(Data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void Scramble(benchmark::State& state) {
  Bytes block = Data();
  const std::size_t blockSize = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Kelve::Scrambler scrambler({1, 2}, blockSize, Kelve::Direction::Kelve);
    for (std::size_t at = 0; at < kSize; at += 65536)
      scrambler.Run(std::span(block.data() + at, std::min<std::size_t>(65536, kSize - at)));
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// The deflate stage alone, in memory, on the pipeline's pieces.
void ZlibDeflate(benchmark::State& state) {
  Bytes out(65536);
  for (auto _ : state) {
    Compress::Deflater deflater(static_cast<std::uint32_t>(kSize));
    std::span<const std::uint8_t> input(Data());
    for (;;) {
      std::span<std::uint8_t> room(out);
      if (deflater.Run(input, room, true) != Compress::Status::Ok) break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// The data enciphered and compressed by zlib at the default level: the
// stream that an unkelve inflates.
const Bytes& Stream() {
  static const Bytes stream = [] {
    Bytes coded(kSize);
    Crypt::CipherStream(Crypt::DefaultKey(), Crypt::Mode::Encipher).Run(Data(), coded.data());
    uLongf size = compressBound(kSize);
    Bytes out(size);
    if (compress2(out.data(), &size, coded.data(), kSize, Z_DEFAULT_COMPRESSION) != Z_OK) std::abort();
    out.resize(size);
    return out;
  }();
  return stream;
}

// zlib's inflate of that stream, in memory.
void ZlibInflate(benchmark::State& state) {
  Stream();
  Bytes out(kSize);
  for (auto _ : state) {
    uLongf size = kSize;
    if (uncompress(out.data(), &size, Stream().data(), Stream().size()) != Z_OK) state.SkipWithError("zlib failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// Our decoder over the whole stream, on one thread.
void OwnInflate(benchmark::State& state) {
  Stream();
  std::vector<Inflate::Symbol> out;
  out.reserve(2 * kSize);
  for (auto _ : state) {
    out.clear();
    if (Inflate::DecodeBlocks(Stream(), 16, UINT64_MAX, false, out, SIZE_MAX).stop != Inflate::Stop::Last)
      state.SkipWithError("the decoder failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// The stream inflated in chunks of 4 MiB on `lanes` lanes (the caller and
// lanes - 1 helpers).
void ChunksInflate(benchmark::State& state) {
  const auto lanes = static_cast<std::size_t>(state.range(0));
  Stream();
  Kelve::JobPool pool(lanes - 1);
  Bytes out;
  for (auto _ : state) {
    Kelve::JobPool::Runner jobs(&pool);
    std::uint64_t end = 0;
    if (!Inflate::InflateInChunks(Stream(), 16, 4u << 20, lanes, jobs, out, end))
      state.SkipWithError("the chunks failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// The enciphered data deciphered in pieces of 1 MiB, each apart from the
// ones before it, then joined in order: the work that lanes would share.
void DecipherApart(benchmark::State& state) {
  Bytes coded(kSize);
  Crypt::CipherStream(Crypt::DefaultKey(), Crypt::Mode::Encipher).Run(Data(), coded.data());
  constexpr std::size_t kPiece = 1u << 20;
  Bytes out(kSize);
  const Crypt::CipherStream model(Crypt::DefaultKey(), Crypt::Mode::Decipher);
  std::vector<std::size_t> met(kSize / kPiece);
  std::vector<std::uint16_t> ends(kSize / kPiece);
  for (auto _ : state) {
    for (std::size_t k = 1; k < met.size(); ++k)
      met[k] = model.DecipherApart(std::span(coded).subspan(k * kPiece, kPiece), out.data() + k * kPiece, ends[k]);
    Crypt::CipherStream stream(Crypt::DefaultKey(), Crypt::Mode::Decipher);
    stream.Run(std::span(coded).first(kPiece), out.data());
    for (std::size_t k = 1; k < met.size(); ++k)
      stream.JoinApart(std::span(coded).subspan(k * kPiece, kPiece), out.data() + k * kPiece, met[k], ends[k]);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != Data()) state.SkipWithError("the pieces deciphered apart differ");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// A kelve and an unkelve of the whole file, through the engine.
class Files {
 public:
  Files() {
    engine_.SetPasswordReader([] { return std::string("benchmark"); });
    testing_support::WriteFile("plain", Data());
  }
  Kelve::Engine& engine() { return engine_; }

 private:
  testing_support::ScratchDirectory scratch_;
  Kelve::Engine engine_;
};

Files& Scratch() {
  static Files files;
  return files;
}

void KelveAndUnkelve(benchmark::State& state) {
  Files& files = Scratch();
  for (auto _ : state) {
    if (!files.engine().KelveFile("plain").success || !files.engine().UnkelveFile("plain").success) {
      state.SkipWithError("a procedure failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kSize));
}

}  // namespace

BENCHMARK(Encipher)->Unit(benchmark::kMillisecond);
BENCHMARK(Decipher)->Unit(benchmark::kMillisecond);
BENCHMARK(Scramble)->Arg(10000)->Arg(10001)->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibDeflate)->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibInflate)->Unit(benchmark::kMillisecond);
BENCHMARK(OwnInflate)->Unit(benchmark::kMillisecond);
BENCHMARK(ChunksInflate)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DecipherApart)->Unit(benchmark::kMillisecond);
BENCHMARK(KelveAndUnkelve)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
