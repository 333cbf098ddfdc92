/*
 * Tests the code page 437 conversion both ways: all 256 bytes survive a round trip, known
 * characters map to their single bytes and back, and text that is not UTF-8 or holds a character
 * the code page lacks is refused with a message naming that character or a byte position.
 */
#include "tools/cp437.h"

#include <string>

#include "gtest/gtest.h"

namespace dorvik {
namespace {

TEST(Cp437Test, EveryByteHasOneCharacterBothWays) {
  std::string all;
  // Byte 0 is included: std::string holds it, and it must come back as byte 0.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string text = Cp437ToUtf8(all);
  std::string back;
  std::string problem;
  ASSERT_TRUE(Utf8ToCp437(text, &back, &problem)) << problem;
  EXPECT_EQ(back, all);
}

TEST(Cp437Test, KnownCharacters) {
  struct Case {
    const char* utf8;
    std::string bytes;
  };
  // The screen symbols ☺ and ⌂ are the characters of bytes 0x01 and 0x7F, and the no-break space
  // is byte 0xFF.
  for (const Case& c : {Case{"Ab 1,;", "Ab 1,;"}, Case{"é", "\x82"}, Case{"Müller", "M\x81ller"},
                        Case{"Ñ", "\xA5"}, Case{"½", "\xAB"}, Case{"╔", "\xC9"}, Case{"ß", "\xE1"},
                        Case{"☺", "\x01"}, Case{"⌂", "\x7F"}, Case{"\u00A0", "\xFF"}}) {
    std::string bytes;
    std::string problem;
    ASSERT_TRUE(Utf8ToCp437(c.utf8, &bytes, &problem)) << c.utf8;
    EXPECT_EQ(bytes, c.bytes) << c.utf8;
    EXPECT_EQ(Cp437ToUtf8(c.bytes), c.utf8);
  }
}

TEST(Cp437Test, RefusesWhatItCannotStore) {
  struct Case {
    std::string text;
    const char* problem;
  };
  for (const Case& c : {
           // A tab is refused even though byte 9 has a character: that character is its screen
           // symbol, not U+0009. Positions count from 1 and name the first byte of the bad
           // sequence, so the lone lead byte of "ab\xC3" is byte 3.
           Case{"€uro", "has the character \"€\" (U+20AC), which code page 437 lacks"},
           Case{"Łódź", "has the character \"Ł\" (U+0141), which code page 437 lacks"},
           Case{"a\tb", "has a control character (U+0009), which code page 437 lacks"},
           Case{"ab\xC3", "is not valid UTF-8 (byte 3)"},
           Case{"\xC0\x80", "is not valid UTF-8 (byte 1)"},       // overlong
           Case{"x\xED\xA0\x80", "is not valid UTF-8 (byte 2)"},  // surrogate
           Case{"\xFF", "is not valid UTF-8 (byte 1)"},
       }) {
    std::string bytes;
    std::string problem;
    EXPECT_FALSE(Utf8ToCp437(c.text, &bytes, &problem)) << c.text;
    EXPECT_EQ(problem, c.problem);
  }
}

}  // namespace
}  // namespace dorvik
