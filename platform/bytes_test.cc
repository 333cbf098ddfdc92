/*
 * Checks the little- and big-endian helpers of platform/bytes.h: reads of known byte patterns as
 * signed and unsigned values, and writes into a buffer filled with 0xAA, so that a byte written
 * outside a helper's own width shows up.
 */
#include "platform/bytes.h"

#include <array>
#include <cstdint>

#include "gtest/gtest.h"

namespace dorvik::platform {
namespace {

TEST(BytesTest, LittleEndianReadsSignedAndUnsigned) {
  // The last pair, 0x00 then 0x80, is the word 0x8000, the least int16_t, so the sign bit alone
  // must come through the cast.
  const uint8_t word[] = {0x34, 0x12, 0xFF, 0xFF, 0x00, 0x80};
  EXPECT_EQ(GetUint16(word), 0x1234);
  EXPECT_EQ(GetInt16(word), 0x1234);
  EXPECT_EQ(GetUint16(word + 2), 0xFFFF);
  EXPECT_EQ(GetInt16(word + 2), -1);
  EXPECT_EQ(GetInt16(word + 4), INT16_MIN);

  const uint8_t dword[] = {0x78, 0x56, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(GetUint32(dword), 0x12345678u);
  EXPECT_EQ(GetInt32(dword), 0x12345678);
  EXPECT_EQ(GetUint32(dword + 4), 0xFFFFFFFEu);
  EXPECT_EQ(GetInt32(dword + 4), -2);
}

// Each write sets exactly its own bytes, in its byte order, and reads back as written.
TEST(BytesTest, WritesTouchOnlyTheirBytes) {
  struct Case {
    const char* name;
    void (*put)(uint8_t*);
    std::array<uint8_t, 6> expected;
  };
  const Case cases[] = {
      {"PutInt16", [](uint8_t* p) { PutInt16(p, -2); }, {0xAA, 0xFE, 0xFF, 0xAA, 0xAA, 0xAA}},
      {"PutUint16", [](uint8_t* p) { PutUint16(p, 0xBEEF); }, {0xAA, 0xEF, 0xBE, 0xAA, 0xAA, 0xAA}},
      {"PutInt32", [](uint8_t* p) { PutInt32(p, INT32_MIN); }, {0xAA, 0, 0, 0, 0x80, 0xAA}},
      {"PutUint32",
       [](uint8_t* p) { PutUint32(p, 0x01020304u); },
       {0xAA, 0x04, 0x03, 0x02, 0x01, 0xAA}},
      {"PutUint16Be",
       [](uint8_t* p) { PutUint16Be(p, 0x0102); },
       {0xAA, 0x01, 0x02, 0xAA, 0xAA, 0xAA}},
      {"PutUint32Be",
       [](uint8_t* p) { PutUint32Be(p, 0x80000001u); },
       {0xAA, 0x80, 0x00, 0x00, 0x01, 0xAA}},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 6> bytes;
    bytes.fill(0xAA);
    // Writing at offset 1 leaves a guard byte of 0xAA on each side; a helper that wrote one byte
    // too early or too late changes one of them.
    c.put(bytes.data() + 1);
    EXPECT_EQ(bytes, c.expected) << c.name;
  }

  uint8_t round[4];
  // A negative value must come back whole through the unsigned write and the signed read.
  PutInt32(round, -123456789);
  EXPECT_EQ(GetInt32(round), -123456789);
  PutInt16(round, INT16_MIN);
  EXPECT_EQ(GetInt16(round), INT16_MIN);
}

}  // namespace
}  // namespace dorvik::platform
