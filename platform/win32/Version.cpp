// Version data on Windows: the executable's own version resource, read with
// the version functions.
#include "platform/Version.h"

#include <windows.h>

namespace platform {

bool VersionResource::Load(const std::string& executable) {
  block_.clear();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(executable.c_str(), &ignored);
  if (size == 0) return false;
  std::vector<std::uint8_t> block(size);
  if (!GetFileVersionInfoA(executable.c_str(), 0, size, block.data())) return false;
  block_ = std::move(block);
  return true;
}

bool VersionResource::LoadBlock(std::span<const std::uint8_t> block) {
  block_.assign(block.begin(), block.end());
  return !block_.empty();
}

bool VersionResource::Query(const std::string& subBlock, std::string_view& data, std::size_t& length) const {
  if (block_.empty()) return false;
  void* value = nullptr;
  UINT size = 0;
  if (!VerQueryValueA(block_.data(), subBlock.c_str(), &value, &size) || value == nullptr) return false;
  data = std::string_view(static_cast<const char*>(value), size);
  length = size;
  return true;
}

std::string VersionResource::LanguageName(std::uint16_t language, std::size_t room) {
  if (room == 0) return {};
  std::vector<char> name(room, '\0');
  const DWORD length = VerLanguageNameA(language, name.data(), static_cast<DWORD>(room));
  return std::string(name.data(), length < room ? length : room - 1);
}

}  // namespace platform
