/*
 * Gives tests a throwaway current directory, whole-file reads and writes, and repeatable data.
 * ScratchDirectory switches the process into a new directory and back again, and the file helpers
 * take relative paths from there. Since the current directory belongs to the whole process, two
 * scratch directories alive at once must end in reverse order.
 */
#include "TestSupport.h"

#include <fstream>
#include <iterator>
#include <random>

namespace testing_support {

namespace fs = std::filesystem;

ScratchDirectory::ScratchDirectory() : previous_(fs::current_path()) {
  static std::mt19937_64 random{std::random_device{}()};
  for (;;) {
    path_ = fs::temp_directory_path() / ("tessaloc-test-" + std::to_string(random()));
    // False means that the directory already exists, so another number is drawn.
    if (fs::create_directory(path_)) break;
  }
  fs::current_path(path_);
}

ScratchDirectory::~ScratchDirectory() {
  // Leave first: Windows won't remove a directory that is in use as the current one.
  fs::current_path(previous_);
  std::error_code ignored;
  // Read-only files and directories made by a test must not stop the clean-up.
  for (auto& entry : fs::recursive_directory_iterator(path_, ignored))
    fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed assertion leaves only this function; the calling test runs on.
  ASSERT_TRUE(out.good()) << path;
}

void WriteFile(const std::string& path, const std::string& text) { WriteFile(path, ToBytes(text)); }

// A file that can't be opened reads as empty.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::map<std::string, Bytes> Snapshot() {
  std::map<std::string, Bytes> files;
  for (auto& entry : fs::recursive_directory_iterator(fs::current_path()))
    if (entry.is_regular_file()) files[fs::relative(entry.path()).generic_string()] = ReadFile(entry.path().string());
  return files;
}

Bytes MixedData(std::size_t size, std::uint32_t seed) {
  static const std::string kText =
      "The quick brown fox jumps over the lazy dog. Pack my box with five dozen liquor jugs.\n";
  std::mt19937 random(seed);
  Bytes data;
  data.reserve(size);
  while (data.size() < size) {
    std::size_t run = 1 + random() % 4096;
    switch (random() % 3) {
      case 0:
        for (std::size_t i = 0; i < run; ++i) data.push_back(static_cast<std::uint8_t>(kText[i % kText.size()]));
        break;
      case 1:
        data.insert(data.end(), run, static_cast<std::uint8_t>(random()));
        break;
      default:
        for (std::size_t i = 0; i < run; ++i) data.push_back(static_cast<std::uint8_t>(random()));
    }
  }
  // The last run may overshoot by up to 4,095 bytes, so the surplus is cut off.
  data.resize(size);
  return data;
}

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace testing_support
