// The version block of the POSIX build: a signature, then one record per
// sub-block path: the path, a zero byte, the data's length as two
// little-endian bytes, and the data (a string with its terminating zero, or
// raw bytes). The builders are constexpr so that the executable carries the
// block as constant data in a section of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace platform::posix {

inline constexpr std::string_view kVersionSection = ".tessaloc_version";
inline constexpr std::string_view kVersionSignature{"TSLVERS\0", 8};

struct VersionRecord {
  std::string_view path;
  std::string_view data;
};

constexpr std::size_t VersionBlockSize(std::span<const VersionRecord> records) {
  std::size_t size = kVersionSignature.size();
  for (const VersionRecord& r : records) size += r.path.size() + 1 + 2 + r.data.size();
  return size;
}

constexpr void WriteVersionBlock(std::span<const VersionRecord> records, std::uint8_t* out) {
  for (char c : kVersionSignature) *out++ = static_cast<std::uint8_t>(c);
  for (const VersionRecord& r : records) {
    for (char c : r.path) *out++ = static_cast<std::uint8_t>(c);
    *out++ = 0;
    *out++ = static_cast<std::uint8_t>(r.data.size() & 0xFF);
    *out++ = static_cast<std::uint8_t>(r.data.size() >> 8);
    for (char c : r.data) *out++ = static_cast<std::uint8_t>(c);
  }
}

}  // namespace platform::posix
