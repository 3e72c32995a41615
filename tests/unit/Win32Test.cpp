// The Windows back end's own pieces: the UTF-8 and UTF-16 conversions at
// the boundary, and the replace of a file that another program holds open.
// (Its mask rules are in MatchTest.cpp, beside the POSIX ones.)
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "platform/Files.h"
#include "platform/win32/Text.h"

namespace {

using platform::win32::Utf16;
using platform::win32::Utf8;

TEST(TextConversion, NamesRoundTripThroughUtf8) {
  const std::wstring names[] = {L"plain.txt", L"\u03a9.txt", L"\u65e5\u672c.txt", L"\U0001F600.txt",
                                // A lone surrogate, which a Windows name may hold.
                                std::wstring(L"a\xD800"
                                             L"b"),
                                std::wstring(L"\xDC00")};
  for (const std::wstring& name : names) {
    bool exact = false;
    EXPECT_EQ(Utf16(Utf8(name), &exact), name);
    EXPECT_TRUE(exact);
  }
  EXPECT_EQ(Utf8(L"\u03a9"), "\xCE\xA9");
  EXPECT_EQ(Utf8(L"\U0001F600"), "\xF0\x9F\x98\x80");
}

// The full path form keeps the last part of a name as it stands, where
// Windows would take trailing dots and spaces from it.
TEST(TextConversion, FilePathsTakeTheFullFormAndKeepTheLastPartAsItIs) {
  wchar_t current[MAX_PATH];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH, current);
  ASSERT_GT(length, 0u);
  std::wstring here(current, length);
  if (here.back() != L'\\') here.push_back(L'\\');
  const std::wstring prefix = L"\\\\?\\" + here;
  const std::pair<std::string, std::wstring> cases[] = {
      {"a.txt", prefix + L"a.txt"},
      {"dot.", prefix + L"dot."},
      {"trail ", prefix + L"trail "},
      {"CON.txt", prefix + L"CON.txt"},
      {"sub/x.txt", prefix + L"sub\\x.txt"},
      {"sub\\..\\y.", prefix + L"y."},
      {"*", prefix + L"*"},
      {"\\\\server\\share\\f.txt", L"\\\\?\\UNC\\server\\share\\f.txt"},
      {"\\\\?\\C:\\as it is.", L"\\\\?\\C:\\as it is."},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(platform::win32::FilePathW(path), expected) << path;
  // A directory is made full as a whole.
  std::wstring directory = platform::win32::FilePathW(".");
  EXPECT_EQ(directory + L"\\", prefix);
  EXPECT_EQ(platform::win32::FilePathW(""), L"");
}

TEST(TextConversion, BytesThatAreNoUtf8NameNoFile) {
  for (const std::string text : {"\xFF.txt", "\xC3", "\xC0\xAF", "\xF4\x90\x80\x80", "a\x80"}) {
    EXPECT_EQ(platform::win32::PathW(text), L"") << text;
    EXPECT_NE(Utf16(text).find(L'\xFFFD'), std::wstring::npos);
  }
}

// Holds a file open as another program would, with a share mode.
class Holder {
 public:
  Holder(const std::wstring& path, DWORD share)
      : handle_(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~Holder() { Release(); }
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
  void Release() {
    if (held()) CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

class HeldOpenReplace : public testing_support::ScratchTest, public ::testing::WithParamInterface<DWORD> {};
class HeldOpenReplaceFree : public testing_support::ScratchTest {};

// Whatever the holder shares, the replace leaves the original under its
// name and says the file could not be accessed; once it lets go, the
// replace goes through. The name is never left empty.
TEST_P(HeldOpenReplace, NameKeepsTheOriginalWhileAnotherProgramHoldsIt) {
  testing_support::WriteFile("a.txt", "original");
  testing_support::WriteFile("a.txt.qtx", "result");
  platform::FileIdentity original;
  ASSERT_TRUE(platform::IdentityOf("a.txt", original));
  Holder holder(L"a.txt", GetParam());
  ASSERT_TRUE(holder.held());
  EXPECT_EQ(platform::ReplaceName("a.txt", "a.txt.qtx", original), platform::ReplaceStep::Rename);
  EXPECT_EQ(testing_support::ReadFile("a.txt"), testing_support::ToBytes("original"));
  EXPECT_EQ(testing_support::ReadFile("a.txt.qtx"), testing_support::ToBytes("result"));
  holder.Release();
  EXPECT_EQ(testing_support::ReadFile("a.txt"), testing_support::ToBytes("original"));
  EXPECT_EQ(platform::ReplaceName("a.txt", "a.txt.qtx", original), platform::ReplaceStep::Done);
  EXPECT_EQ(testing_support::Snapshot(),
            (std::map<std::string, testing_support::Bytes>{{"a.txt", testing_support::ToBytes("result")}}));
}

// A file put under the name since it was read is not replaced.
TEST_F(HeldOpenReplaceFree, AnotherFileUnderTheNameStays) {
  testing_support::WriteFile("a.txt", "original");
  platform::FileIdentity original;
  ASSERT_TRUE(platform::IdentityOf("a.txt", original));
  // Made while the first still exists, so that it cannot be given the first one's index.
  testing_support::WriteFile("b.txt", "another program's");
  ASSERT_TRUE(MoveFileExW(L"b.txt", L"a.txt", MOVEFILE_REPLACE_EXISTING));
  testing_support::WriteFile("a.txt.qtx", "result");
  EXPECT_EQ(platform::ReplaceName("a.txt", "a.txt.qtx", original), platform::ReplaceStep::Changed);
  EXPECT_EQ(testing_support::ReadFile("a.txt"), testing_support::ToBytes("another program's"));
}

INSTANTIATE_TEST_SUITE_P(ShareModes, HeldOpenReplace,
                         ::testing::Values(FILE_SHARE_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE));

}  // namespace
