/*
 * Looks up the text values of a version resource, either the running program's own or one handed
 * in. Both constructors end in ReadTranslation, which derives the language key that GetValue then
 * builds its query paths from.
 */
#include "screen/VerInfo.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "platform/Files.h"

namespace {

// Room the language name and the values are read into, zero included.
constexpr std::size_t kValueRoom = 256;

// Indexed by the `kind` given to GetValue, so the order must match the kind constants. The null
// entry must never reach the path.
constexpr const char* kKeyNames[] = {
    nullptr,           "CompanyName",      "FileDescription", "FileVersion",    "InternalName", "LegalCopyright",
    "LegalTrademarks", "OriginalFilename", "ProductName",     "ProductVersion", "Comments",
};

}  // namespace

TVersionInfo::TVersionInfo() : fileName_(platform::ExecutablePath()) {
  if (!block_.Load(fileName_)) block_ = platform::VersionResource();
  ReadTranslation();
}

TVersionInfo::TVersionInfo(platform::VersionResource block) : block_(std::move(block)) { ReadTranslation(); }

void TVersionInfo::ReadTranslation() {
  // With an empty block the key stays unset, and GetValue gives empty strings for the named
  // values.
  if (block_.Empty()) return;
  std::uint32_t translation = 0;
  std::string_view data;
  std::size_t length = 0;
  if (block_.Query("\\VarFileInfo\\Translation", data, length) && length >= 4 && data.size() >= 4) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
    // Both numbers are stored low byte first: 09 04 B0 04 gives language 0x0409 and code page
    // 0x04B0, hence the key 040904B0. Without a translation entry the key is 00000000.
    std::uint32_t language = byte(0) | byte(1) << 8;
    std::uint32_t codePage = byte(2) | byte(3) << 8;
    translation = language << 16 | codePage;
  }
  char key[9];
  std::snprintf(key, sizeof key, "%08X", static_cast<unsigned>(translation));
  translationKey_ = key;
  languageName_ = platform::VersionResource::LanguageName(static_cast<std::uint16_t>(translation >> 16), kValueRoom);
}

std::string TVersionInfo::GetValue(int kind) const {
  if (kind == kLanguageName) return languageName_;
  if (kind < kCompanyName || kind > kComments || block_.Empty()) return {};
  std::string_view data;
  std::size_t length = 0;
  const std::string path = "\\StringFileInfo\\" + translationKey_ + "\\" + kKeyNames[kind];
  // `length` counts a closing zero, so 1 means an empty value and 6 gives five characters.
  if (!block_.Query(path, data, length) || length <= 1) return {};
  if (length >= kValueRoom) length = kValueRoom - 1;
  std::size_t count = length - 1;
  if (count > data.size()) count = data.size();
  return std::string(data.substr(0, count));
}
