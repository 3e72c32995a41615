// The one mask matcher, with each build's rules: the same table of names
// and masks, with the result that each build must give.
#include "platform/Match.h"

#include <gtest/gtest.h>

namespace {

struct MatchCase {
  const char* name;
  const char* mask;
  bool posix;    // byte for byte, the file system's own case
  bool windows;  // by characters, folded as Windows folds, `*.*` for every name
};

TEST(MaskMatcher, EachBuildByItsOwnRules) {
  const MatchCase cases[] = {
      {"a.txt", "*.txt", true, true},
      {"c.txtx", "*.txt", false, false},  // found by Windows through its alias C~1.TXT
      {"x.tar.gz", "*.gz", true, true},
      {"README", "*.*", false, true},  // *.* also takes a name without a dot on Windows
      {"a", "a.*", false, true},
      {"ab", "a.*", false, false},
      {"readme", "readme.", false, true},
      {"A.TXT", "*.txt", false, true},
      {"\u03a9.TXT", "\u03c9.txt", false, true},  // case folded beyond A-Z
      {"\u00c9t\u00e9.txt", "\u00e9T\u00c9.*", false, true},
      {"O.txt", "\u03a9.txt", false, false},        // the ANSI best fit of the mask is no match
      {"\u65e5\u672c.txt", "??.txt", false, true},  // one ? a character on Windows, a byte on POSIX
      {"\u65e5\u672c\u8a9e.txt", "??.txt", false, false},
      {"\u65e5.txt", "???.txt", true, false},
      {"\U0001F600.txt", "?.txt", false, true},  // a surrogate pair is one character
      {"\U0001F600.txt", "??.txt", false, false},
      {"abc", "a*c", true, true},
      {"abc", "a*b", false, false},
      {"aXbXc", "*b*c", true, true},
      {"abcabd", "*abd", true, true},
      {"ab", "a?", true, true},
      {"a", "a?", false, false},
      {"any name", "*", true, true},
      {"\xff\xfe.txt", "??.txt", true, true},  // a byte that is no character counts as one
  };
#ifdef _WIN32
  const bool windows = true;
#else
  const bool windows = false;
#endif
  for (const MatchCase& c : cases)
    EXPECT_EQ(platform::MaskMatches(c.name, c.mask, platform::NameRules()), windows ? c.windows : c.posix)
        << c.name << " against " << c.mask;
}

}  // namespace
