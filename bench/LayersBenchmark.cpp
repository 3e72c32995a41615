// Throughput of each layer on 64 MiB of mixed text and binary data.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "Compress.h"
#include "Crypt.h"
#include "Kelve.h"
#include "TestSupport.h"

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
    Crypt::Encipher(Data(), out, Crypt::DefaultKey());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void Decipher(benchmark::State& state) {
  Data();
  Bytes out(kSize, 0);
  for (auto _ : state) {
    Crypt::Decipher(Data(), out, Crypt::DefaultKey());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void Scramble(benchmark::State& state) {
  Bytes block = Data();
  const std::size_t blockSize = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::uint8_t a = 1, b = 2;
    for (std::size_t at = 0; at < kSize; at += blockSize)
      Kelve::ScrambleBlock(std::span(block.data() + at, std::min(blockSize, kSize - at)), a, b,
                           Kelve::Direction::Kelve);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// File-to-file layers run in a scratch directory on the data written once.
class Files {
 public:
  Files() {
    testing_support::WriteFile("plain", Data());
    Compress::CompressFile("plain", "packed");
  }
  ~Files() = default;

 private:
  testing_support::ScratchDirectory scratch_;
};

Files& Scratch() {
  static Files files;
  return files;
}

void CompressFile(benchmark::State& state) {
  Scratch();
  for (auto _ : state) {
    std::filesystem::remove("out");
    Compress::CompressFile("plain", "out");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void DecompressFile(benchmark::State& state) {
  Scratch();
  for (auto _ : state) {
    std::filesystem::remove("out");
    Compress::DecompressFile("packed", "out");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void EncipherFile(benchmark::State& state) {
  Scratch();
  for (auto _ : state) {
    std::filesystem::remove("out");
    Crypt::EncipherFile("plain", "out", Crypt::DefaultKey());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

}  // namespace

BENCHMARK(Encipher)->Unit(benchmark::kMillisecond);
BENCHMARK(Decipher)->Unit(benchmark::kMillisecond);
BENCHMARK(Scramble)->Arg(10000)->Arg(999999)->Unit(benchmark::kMillisecond);
BENCHMARK(EncipherFile)->Unit(benchmark::kMillisecond);
BENCHMARK(CompressFile)->Unit(benchmark::kMillisecond);
BENCHMARK(DecompressFile)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
