// Helpers shared by the unit tests: a scratch directory that the test runs
// in, and whole-file reads and writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/JobPool.h"

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// A runner on a job pool that counts its batches.
struct CountedRunner : Kelve::JobPool::Runner {
  using Runner::Runner;
  void Start(std::size_t count, std::function<void(std::size_t)> job) override {
    ++batches;
    Runner::Start(count, std::move(job));
  }
  std::size_t batches = 0;
};

// A fresh directory that becomes the current directory for the test's life.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

class ScratchTest : public ::testing::Test {
 protected:
  ScratchDirectory scratch_;
};

void WriteFile(const std::string& path, const Bytes& bytes);
void WriteFile(const std::string& path, const std::string& text);
Bytes ReadFile(const std::string& path);

// Every regular file below the current directory, by relative path, with its bytes.
std::map<std::string, Bytes> Snapshot();

// Deterministic test data: runs of text, repeats and noise, so that the
// compressor has both easy and hard parts.
Bytes MixedData(std::size_t size, std::uint32_t seed = 1);

Bytes ToBytes(const std::string& text);

}  // namespace testing_support
