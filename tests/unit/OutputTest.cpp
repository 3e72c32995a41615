// Centring on the screen width.
#include "screen/Output.h"

#include <gtest/gtest.h>

namespace {

TEST(Centre, PadsToTheMiddleOfTheWidth) {
  // The left padding is half the free width less one, here (80 - 16) / 2 - 1 = 31, and nothing is
  // added on the right.
  EXPECT_EQ(Output::Centre("Quorbin Tessaloc", 80), std::string(31, ' ') + "Quorbin Tessaloc");
  EXPECT_EQ(Output::Centre(std::string(76, 'x'), 80), " " + std::string(76, 'x'));
  // From 77 characters on, that sum is zero or negative, so the text comes back unpadded and
  // uncut.
  for (std::size_t length : {77u, 78u, 80u, 100u})
    EXPECT_EQ(Output::Centre(std::string(length, 'x'), 80), std::string(length, 'x'));
  EXPECT_EQ(Output::Centre("", 80), std::string(39, ' '));
  EXPECT_EQ(Output::Centre("abc", 0), "abc");
}

}  // namespace
