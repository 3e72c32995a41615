// Throughput of each stage, and of the whole engine, on 64 MiB of mixed text
// and binary data.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "TestSupport.h"
#include "engine/Kelve.h"
#include "format/Compress.h"
#include "format/Crypt.h"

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
BENCHMARK(KelveAndUnkelve)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
