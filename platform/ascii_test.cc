#include "platform/ascii.h"

#include <string>

#include "gtest/gtest.h"

namespace dorvik::platform {
namespace {

// Only a..z change; the neighbours of both letter ranges and code page 437 letters
// (0x81 u-umlaut, 0xA4 n-tilde) stay as they are.
TEST(AsciiTest, UpperChangesOnlyAToZ) {
  const std::string in = "`az{@AZ[09 \x81\xA4";
  const std::string out = "`AZ{@AZ[09 \x81\xA4";
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(AsciiUpper(in[i]), out[i]) << i;
  EXPECT_EQ(AsciiUpper(in), out);
  EXPECT_EQ(AsciiUpper(""), "");
}

TEST(AsciiTest, EqualNoCase) {
  EXPECT_TRUE(AsciiEqualNoCase("KeyText1", "KEYTEXT1"));
  EXPECT_TRUE(AsciiEqualNoCase("", ""));
  EXPECT_FALSE(AsciiEqualNoCase("Text", "Text1"));
  EXPECT_FALSE(AsciiEqualNoCase("Text1", "Text"));
  // '{' and '[' lie 32 apart, as a and A do, but are not a letter pair.
  EXPECT_FALSE(AsciiEqualNoCase("{", "["));
  EXPECT_FALSE(AsciiEqualNoCase("\x81", "\x9A"));
}

}  // namespace
}  // namespace dorvik::platform
