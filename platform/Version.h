// The version data attached to an executable, queried by sub-block path as
// the Windows version-resource functions do it ("\VarFileInfo\Translation",
// "\StringFileInfo\040904E4\ProductVersion"). Where the block comes from is
// the back end's business.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class VersionResource {
 public:
  // Loads the version block of an executable file; false when it has none or
  // it cannot be read.
  [[nodiscard]] bool Load(const std::string& executable);
  // Takes a version block as the back end stores it.
  [[nodiscard]] bool LoadBlock(std::span<const std::uint8_t> block);

  bool Empty() const { return block_.empty(); }

  // Looks a sub-block up. For a string `length` counts characters with the
  // terminating zero; for binary data it counts bytes.
  [[nodiscard]] bool Query(const std::string& subBlock, std::string_view& data, std::size_t& length) const;

  // The platform's name of a language identifier, at most `room` - 1 bytes.
  static std::string LanguageName(std::uint16_t language, std::size_t room);

 private:
  std::vector<std::uint8_t> block_;
};

}  // namespace platform
