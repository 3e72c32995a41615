// The executable's version data, kept in a section of its own so that the
// program can read it back from its file.
#include <array>

#include "Settings.h"
#include "platform/posix/VersionBlock.h"

namespace {

using platform::posix::VersionRecord;

// The key is joined to the path as adjacent literals, so it must be a literal itself. sizeof
// counts the value's terminating zero, which makes "1.0" four bytes; a pointer here would give the
// pointer's size instead.
#define TESSALOC_STRING(key, value) \
  VersionRecord { "\\StringFileInfo\\" TESSALOC_TRANSLATION_KEY "\\" key, std::string_view(value, sizeof(value)) }

// Two 16-bit numbers, low byte first: a language of 0x0409 is stored as 09 04. No terminating zero
// follows, so sizeof is 4.
constexpr char kTranslation[] = {static_cast<char>(TESSALOC_LANGUAGE & 0xFF), static_cast<char>(TESSALOC_LANGUAGE >> 8),
                                 static_cast<char>(TESSALOC_CODE_PAGE & 0xFF),
                                 static_cast<char>(TESSALOC_CODE_PAGE >> 8)};

constexpr VersionRecord kRecords[] = {
    {"\\VarFileInfo\\Translation", std::string_view(kTranslation, sizeof kTranslation)},
    TESSALOC_STRING("CompanyName", TESSALOC_COMPANY_NAME),
    TESSALOC_STRING("FileDescription", TESSALOC_FILE_DESCRIPTION),
    TESSALOC_STRING("FileVersion", TESSALOC_FILE_VERSION),
    TESSALOC_STRING("InternalName", TESSALOC_INTERNAL_NAME),
    TESSALOC_STRING("LegalCopyright", TESSALOC_COPYRIGHT),
    TESSALOC_STRING("LegalTrademarks", TESSALOC_LEGAL_TRADEMARKS),
    TESSALOC_STRING("OriginalFilename", TESSALOC_ORIGINAL_FILENAME),
    TESSALOC_STRING("ProductName", TESSALOC_PRODUCT_NAME),
    TESSALOC_STRING("ProductVersion", TESSALOC_PRODUCT_VERSION),
    TESSALOC_STRING("Comments", TESSALOC_COMMENTS),
};

// Counted from the same records that MakeBlock writes, so the writer fills the array exactly.
constexpr std::size_t kSize = platform::posix::VersionBlockSize(kRecords);

constexpr std::array<std::uint8_t, kSize> MakeBlock() {
  std::array<std::uint8_t, kSize> block{};
  platform::posix::WriteVersionBlock(kRecords, block.data());
  return block;
}

}  // namespace

// Nothing here refers to this constant, so without the used attribute the compiler could drop it.
// The section name must equal kVersionSection, by which Load looks it up.
[[gnu::used, gnu::section(".tessaloc_version")]] const std::array<std::uint8_t, kSize> tessalocVersionBlock =
    MakeBlock();
