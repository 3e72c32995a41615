// Names as the screen shows them, and the columns they take, the same on
// both builds.
#include "screen/Text.h"

#include <gtest/gtest.h>

namespace {

TEST(Columns, WideCharactersTakeTwoAndCombiningMarksNone) {
  const struct {
    const char* text;
    std::size_t columns;
  } cases[] = {
      {"plain.txt", 9},
      {"\xE6\x97\xA5\xE6\x9C\xAC.txt", 8},  // two wide characters
      {"caf\xC3\xA9", 4},                   // a precomposed letter
      {"cafe\xCC\x81", 4},                  // e and a combining acute accent
      {"\xEF\xBC\xA1", 2},                  // a fullwidth letter
      {"\xF0\x9F\x98\x80", 2},              // an emoji
      {"a\xE2\x80\x8B"
       "b",
       2},              // a zero-width space
      {"\xFF\xFE", 2},  // bytes that are no character: one each
  };
  for (const auto& c : cases) EXPECT_EQ(Output::Columns(c.text, true), c.columns) << c.text;
  EXPECT_EQ(Output::Columns("\xE6\x97\xA5", false), 3u);  // a single-byte encoding: a column a byte
}

TEST(Fit, CutsBetweenCharactersToTheColumnsGiven) {
  EXPECT_EQ(Output::Fit("abcdef", 4, true), "abcd");
  EXPECT_EQ(Output::Fit("abc", 10, true), "abc");
  EXPECT_EQ(Output::Fit("\xE6\x97\xA5\xE6\x9C\xAC", 3, true), "\xE6\x97\xA5");  // a wide character is not split
  EXPECT_EQ(Output::Fit("e\xCC\x81x", 1, true), "e\xCC\x81");  // a combining mark stays with its letter
  EXPECT_EQ(Output::Fit("\xE6\x97\xA5", 2, false), "\xE6\x97");
}

TEST(Harmless, ControlCharactersAreShownAsQuestionMarks) {
  const struct {
    const char* name;
    const char* console;  // at a terminal
    const char* piped;    // to a file or a pipe
  } cases[] = {
      {"\x1B]0;PWNED\a.txt", "?]0;PWNED?.txt", "?]0;PWNED?.txt"},
      {"\x1B[2J\x1B[31mx.txt", "?[2J?[31mx.txt", "?[2J?[31mx.txt"},
      {"two\nlines\r.txt", "two?lines?.txt", "two?lines?.txt"},
      {"del\x7F.txt", "del?.txt", "del?.txt"},
      {"c1\xC2\x9B"
       "31m.txt",
       "c1?31m.txt", "c1?31m.txt"},                                  // CSI as UTF-8
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},     // kept as it is
      {"bad\xFF\xC3.txt", "bad??.txt", "bad\xFF\xC3.txt"},           // not UTF-8: at a terminal only
      {"sur\xED\xA0\x80.txt", "sur???.txt", "sur\xED\xA0\x80.txt"},  // a surrogate is no character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Output::Harmless(c.name, true, true), c.console) << c.name;
    EXPECT_EQ(Output::Harmless(c.name, false, true), c.piped) << c.name;
  }
  // A single-byte encoding: C1 bytes are control characters there.
  EXPECT_EQ(Output::Harmless("a\x9B"
                             "b\xE9\x07",
                             true, false),
            "a?b\xE9?");
}

}  // namespace
