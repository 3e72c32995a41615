// Version data on Windows: the executable's own version resource, read with
// the wide version functions, so that a program in a folder whose name is
// outside the ANSI code page still finds its own file. String values are
// UTF-16 in the resource and are given back in UTF-8.
#include "platform/Version.h"

#include <windows.h>

#include "platform/win32/Text.h"

namespace platform {

namespace {

// The last string value queried on this thread, in UTF-8; the view a string
// query gives stays valid until the next string query on the same thread.
thread_local std::string queried;

// String values live under "\StringFileInfo\"; everything else (the
// translation table, the fixed file information) is binary.
bool IsStringValue(const std::wstring& subBlock) {
  constexpr std::wstring_view kStrings = L"\\StringFileInfo\\";
  return subBlock.size() > kStrings.size() &&
         CompareStringOrdinal(subBlock.data(), static_cast<int>(kStrings.size()), kStrings.data(),
                              static_cast<int>(kStrings.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

bool VersionResource::Load(const std::string& executable) {
  block_.clear();
  const std::wstring path = win32::PathW(executable);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return false;
  std::vector<std::uint8_t> block(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return false;
  block_ = std::move(block);
  return true;
}

bool VersionResource::LoadBlock(std::span<const std::uint8_t> block) {
  block_.assign(block.begin(), block.end());
  return !block_.empty();
}

// A string's `length` counts its UTF-8 bytes with the terminating zero, as
// the ANSI function counts its characters; binary data are given as they are.
bool VersionResource::Query(const std::string& subBlock, std::string_view& data, std::size_t& length) const {
  if (block_.empty()) return false;
  const std::wstring path = win32::Utf16(subBlock);
  void* value = nullptr;
  UINT size = 0;
  if (!VerQueryValueW(block_.data(), path.c_str(), &value, &size) || value == nullptr) return false;
  if (!IsStringValue(path)) {
    data = std::string_view(static_cast<const char*>(value), size);
    length = size;
    return true;
  }
  // `size` counts UTF-16 code units with the zero; the text ends at the
  // first zero within them.
  std::wstring_view text(static_cast<const wchar_t*>(value), size);
  text = text.substr(0, text.find(L'\0'));
  queried = win32::Utf8(text);
  data = queried;
  length = size == 0 ? 0 : queried.size() + 1;
  return true;
}

std::string VersionResource::LanguageName(std::uint16_t language, std::size_t room) {
  if (room == 0) return {};
  wchar_t wide[256];
  const DWORD length = VerLanguageNameW(language, wide, static_cast<DWORD>(std::size(wide)));
  std::string name = win32::Utf8(std::wstring_view(wide, length < std::size(wide) ? length : 0));
  // At most room - 1 bytes, cut where a character starts.
  if (name.size() > room - 1) {
    std::size_t cut = room - 1;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name;
}

}  // namespace platform
