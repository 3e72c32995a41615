// Reading values out of a version block, by kind.
#include "screen/VerInfo.h"

#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include "platform/posix/VersionBlock.h"
#endif

namespace {

TEST(VersionInfo, ExecutableWithoutVersionDataGivesEmptyValues) {
  // The test program carries no version data of its own.
  const TVersionInfo info;
  // The file name does not depend on version data, so it is filled in even when the key and the
  // values are empty.
  EXPECT_FALSE(info.FileName().empty());
  EXPECT_EQ(info.TranslationKey(), "");
  for (int kind = 0; kind <= 10; ++kind) EXPECT_EQ(info.GetValue(kind), "") << kind;
}

#ifndef _WIN32
// Blocks in the form the POSIX build keeps its version data in.

using platform::posix::VersionRecord;

// Sizes the buffer first, since WriteVersionBlock is given only a pointer and no length.
// EXPECT_TRUE does not stop the function, so a failed load is reported and the block is still
// returned.
platform::VersionResource Block(const std::vector<VersionRecord>& records) {
  std::vector<std::uint8_t> bytes(platform::posix::VersionBlockSize(records));
  platform::posix::WriteVersionBlock(records, bytes.data());
  platform::VersionResource block;
  EXPECT_TRUE(block.LoadBlock(bytes));
  return block;
}

// A string value as the block stores it: with its terminating zero.
std::string Z(const std::string& text) { return text + '\0'; }

// Two 16-bit words, low byte first: 09 04 reads as 0409 and E4 04 as 04E4, which gives the key
// "040904E4" expected below.
const std::string kTranslation("\x09\x04\xE4\x04", 4);

TEST(VersionInfo, ValuesByKindUnderTheTranslationKey) {
  const char* names[] = {"CompanyName",     "FileDescription",  "FileVersion", "InternalName",   "LegalCopyright",
                         "LegalTrademarks", "OriginalFilename", "ProductName", "ProductVersion", "Comments"};
  // Paths and values alternate: kind 1 puts its path at index 0 and its value at index 1. Records
  // are built only once this is full, because growth would invalidate any view into its strings.
  std::vector<std::string> storage;
  for (int kind = 1; kind <= 10; ++kind) {
    storage.push_back("\\StringFileInfo\\040904E4\\" + std::string(names[kind - 1]));
    storage.push_back(Z("value " + std::to_string(kind)));
  }
  std::vector<VersionRecord> records = {{"\\VarFileInfo\\Translation", kTranslation}};
  for (std::size_t i = 0; i < storage.size(); i += 2) records.push_back({storage[i], storage[i + 1]});
  // A value under another translation is not seen.
  const std::string other = Z("9.99");
  // Same name as kind 9, so a lookup that ignored the key could return "9.99" where "value 9" is
  // expected.
  records.push_back({"\\StringFileInfo\\040704B0\\ProductVersion", other});
  const TVersionInfo info(Block(records));
  EXPECT_EQ(info.TranslationKey(), "040904E4");
  EXPECT_EQ(info.GetValue(TVersionInfo::kLanguageName), "English (United States)");
  for (int kind = 1; kind <= 10; ++kind) EXPECT_EQ(info.GetValue(kind), "value " + std::to_string(kind)) << kind;
  EXPECT_EQ(info.GetValue(11), "");
  EXPECT_EQ(info.GetValue(-1), "");
}

TEST(VersionInfo, LongValueIsCutTo254Characters) {
  // 301 bytes are stored with the terminating zero; 254 characters come back and the last 46 are
  // dropped.
  const std::string value(300, 'v');
  const std::string stored = Z(value);
  const TVersionInfo info(Block({{"\\VarFileInfo\\Translation", kTranslation},
                                 {"\\StringFileInfo\\040904E4\\Comments", stored},
                                 {"\\StringFileInfo\\040904E4\\CompanyName", std::string_view("\0", 1)}}));
  EXPECT_EQ(info.GetValue(TVersionInfo::kComments), value.substr(0, 254));
  // CompanyName is present but holds only its terminating zero, while ProductVersion has no
  // record; both read as empty.
  EXPECT_EQ(info.GetValue(TVersionInfo::kCompanyName), "");
  EXPECT_EQ(info.GetValue(TVersionInfo::kProductVersion), "");
}

TEST(VersionInfo, MissingTranslationGivesZeroKey) {
  const std::string stored = Z("1.01");
  // With no Translation record the key falls back to eight zeros, and lookups still use it.
  const TVersionInfo info(Block({{"\\StringFileInfo\\00000000\\ProductVersion", stored}}));
  EXPECT_EQ(info.TranslationKey(), "00000000");
  EXPECT_EQ(info.GetValue(TVersionInfo::kProductVersion), "1.01");
}

TEST(VersionInfo, BlockWithoutTheSignatureIsRefused) {
  platform::VersionResource block;
  const std::uint8_t bytes[] = {'n', 'o', 't', ' ', 'o', 'u', 'r', 's', 0};
  EXPECT_FALSE(block.LoadBlock(bytes));
  EXPECT_TRUE(block.Empty());
}
#endif

}  // namespace
