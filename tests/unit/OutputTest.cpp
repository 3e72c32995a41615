// Centring on the screen width.
#include "screen/Output.h"

#include <gtest/gtest.h>

namespace {

TEST(Centre, PadsToTheMiddleOfTheWidth) {
  Output::SetScreenWidth(80);
  EXPECT_EQ(Output::Centre("Quorbin Tessaloc"), std::string(31, ' ') + "Quorbin Tessaloc");
  EXPECT_EQ(Output::Centre(std::string(76, 'x')), " " + std::string(76, 'x'));
  for (std::size_t length : {77u, 78u, 80u, 100u})
    EXPECT_EQ(Output::Centre(std::string(length, 'x')), std::string(length, 'x'));
  EXPECT_EQ(Output::Centre(""), std::string(39, ' '));
  Output::SetScreenWidth(0);
  EXPECT_EQ(Output::Centre("abc"), "abc");
}

}  // namespace
