/*
 * Checks the keys ContactKey builds from a reset record and from records with set or damaged
 * fields, and the code page 437 upper-case table. It also checks that both number encoders sort as
 * their values, that key lengths come from the constant block while the program runs, and the
 * twelve edit pictures. Each key test starts from Fresh, so fields set by one test never reach
 * another.
 */
#include "contacts/contact_keys.h"

#include <algorithm>
#include <string>
#include <vector>

#include "contacts/key_constants.h"
#include "gtest/gtest.h"

// The constant block itself, so that a test can change a key length while the program
// runs, as a patched program file would have it.
extern "C" volatile uint8_t dorvik_key_constant_block[14];

namespace dorvik {
namespace {

namespace field = contact_field;
using std::string_literals::operator""s;

// ResetContactRecord leaves the numeric fields non-zero, as the keys 4 to 6 expected below show.
ContactRecord Fresh() {
  ContactRecord record;
  ResetContactRecord(record);
  return record;
}

TEST(ContactKeyTest, FreshRecord) {
  ContactRecord record = Fresh();
  // With all three texts empty, keys 1 and 2 are just their two separators.
  EXPECT_EQ(ContactKey(record, 1), "\0\0"s);
  EXPECT_EQ(ContactKey(record, 2), "\0\0"s);
  EXPECT_EQ(ContactKey(record, 3), "");
  EXPECT_EQ(ContactKey(record, 4), "\x72\x23"s);  // 114, 35
  EXPECT_EQ(ContactKey(record, 5), "\x8E\xAB"s);  // 142, 171
  // This is EncodeLongKey(999999999), the same bytes asserted in EncodersSortAsNumbers.
  EXPECT_EQ(ContactKey(record, 6), "\xBB\x9A\xC9\xFF"s);
  for (int other : {0, 7, -1, 255}) EXPECT_EQ(ContactKey(record, other), "") << other;
}

TEST(ContactKeyTest, NameKeysJoinUpperCaseAndCut) {
  ContactRecord record = Fresh();
  record.SetText(field::kKeyText1, "abc");
  record.SetText(field::kKeyText2, "def");
  record.SetText(field::kKeyText3, "ghi");
  EXPECT_EQ(ContactKey(record, 1), "ABC\0DEF\0GHI"s);
  EXPECT_EQ(ContactKey(record, 2), "GHI\0ABC\0DEF"s);

  // An empty part still leaves its separator.
  record.SetText(field::kKeyText2, "");
  EXPECT_EQ(ContactKey(record, 1), "ABC\0\0GHI"s);

  // Cut to the key length 20: the third part is partly or wholly lost.
  record.SetText(field::kKeyText1, "abcdefgh");
  record.SetText(field::kKeyText2, "ijklmnop");
  record.SetText(field::kKeyText3, "qrstuvwx");
  EXPECT_EQ(ContactKey(record, 1), "ABCDEFGH\0IJKLMNOP\0QR"s);
  EXPECT_EQ(ContactKey(record, 2), "QRSTUVWX\0ABCDEFGH\0IJ"s);
  // The first part alone reaches 20 bytes, so the separators and the other parts are cut away.
  record.SetText(field::kKeyText1, std::string(25, 'z'));
  EXPECT_EQ(ContactKey(record, 1), std::string(20, 'Z'));

  // Code page 437 small letters with a capital are upper-cased too; others stay.
  record.SetText(field::kKeyText1, "\x81\x84\xA4\x85\xE0");
  record.SetText(field::kKeyText2, "");
  record.SetText(field::kKeyText3, "");
  EXPECT_EQ(ContactKey(record, 1), "\x9A\x8E\xA5\x85\xE0\0\0"s);
}

TEST(ContactKeyTest, UpCaseTable) {
  // The table includes fixed points: an already capital 0x9A and the unmapped 0x83 and 0xFF.
  const std::vector<std::pair<uint8_t, uint8_t>> pairs = {
      {'a', 'A'},   {'z', 'Z'},   {'A', 'A'},   {'0', '0'},   {'{', '{'},   {0x81, 0x9A},
      {0x82, 0x90}, {0x84, 0x8E}, {0x86, 0x8F}, {0x87, 0x80}, {0x91, 0x92}, {0x94, 0x99},
      {0xA4, 0xA5}, {0x9A, 0x9A}, {0x83, 0x83}, {0xFF, 0xFF}};
  for (auto [in, out] : pairs) EXPECT_EQ(UpCaseCp437(in), out) << int{in};
}

TEST(ContactKeyTest, PostalCodeKeepsItsCase) {
  ContactRecord record = Fresh();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"123", "123"}, {"12345-6789", "12345"}, {"ab1cd-x", "ab1cd"}, {"", ""}};
  for (const auto& [postal, key] : cases) {
    record.SetText(field::kPostalCode, postal);
    EXPECT_EQ(ContactKey(record, 3), key) << postal;
  }
}

TEST(ContactKeyTest, EncodersSortAsNumbers) {
  EXPECT_EQ(EncodeWordKey(0), "\0\0"s);
  // 29219 = 114*256 + 35, written high byte first.
  EXPECT_EQ(EncodeWordKey(29219), "\x72\x23"s);
  EXPECT_EQ(EncodeWordKey(65535), "\xFF\xFF"s);
  EXPECT_EQ(EncodeLongKey(-1), "\x7F\xFF\xFF\xFF"s);
  EXPECT_EQ(EncodeLongKey(0), "\x80\0\0\0"s);
  EXPECT_EQ(EncodeLongKey(999999999), "\xBB\x9A\xC9\xFF"s);
  EXPECT_EQ(EncodeLongKey(INT32_MIN), "\0\0\0\0"s);
  EXPECT_EQ(EncodeLongKey(INT32_MAX), "\xFF\xFF\xFF\xFF"s);

  // Byte-wise unsigned order of the texts (std::string compares bytes as unsigned) is
  // the numeric order of the values.
  const std::vector<uint16_t> words = {0, 1, 255, 256, 29219, 36523, 32767, 32768, 65534, 65535};
  std::vector<uint16_t> sorted = words;
  std::ranges::sort(sorted);
  std::vector<std::string> texts;
  for (uint16_t w : sorted) texts.push_back(EncodeWordKey(w));
  EXPECT_TRUE(std::ranges::is_sorted(texts));
  EXPECT_EQ(std::ranges::adjacent_find(texts), texts.end());

  // These values are already ascending and span both signs, so sorted texts prove the flipped sign
  // bit puts negatives first.
  std::vector<int32_t> longs = {INT32_MIN, -999999999, -65536, -256,  -1,        0,
                                1,         255,        256,    65536, 999999999, INT32_MAX};
  texts.clear();
  for (int32_t v : longs) texts.push_back(EncodeLongKey(v));
  EXPECT_TRUE(std::ranges::is_sorted(texts));
  EXPECT_EQ(std::ranges::adjacent_find(texts), texts.end());
}

TEST(ContactKeyTest, DamagedRecordsGiveKeysWithoutReadingOutside) {
  // A record cut short reads as if padded with zeros.
  const std::vector<uint8_t> short_record(10, 0);
  EXPECT_EQ(ContactKey(short_record, 1), "\0\0"s);
  EXPECT_EQ(ContactKey(short_record, 3), "");
  EXPECT_EQ(ContactKey(short_record, 6), "\x80\0\0\0"s);

  // Length bytes beyond their capacity are read as the capacity.
  ContactRecord record = Fresh();
  auto b = record.bytes();
  // Twenty-five 'k' bytes follow KeyText1's length byte, so its read gives 25 bytes of K, which
  // key 1 cuts to 20.
  std::fill(b.begin() + 21, b.begin() + 46, uint8_t{'k'});
  b[20] = 200;  // KeyText1
  b[72] = 255;  // KeyText3 would run past the record's fixed part
  // Ten '9' bytes follow PostalCode's length byte of 99; the key keeps the first five.
  std::fill(b.begin() + 215, b.begin() + 225, uint8_t{'9'});
  b[214] = 99;  // PostalCode
  EXPECT_EQ(ContactKey(record, 1), std::string(20, 'K'));
  // Only the size is checked here, since key 2 starts with KeyText3, whose length byte was set to
  // 255.
  EXPECT_EQ(ContactKey(record, 2).size(), 20u);
  EXPECT_EQ(ContactKey(record, 3), "99999");
}

TEST(ContactKeyTest, KeyLengthsAreReadWhileTheProgramRuns) {
  ContactRecord record = Fresh();
  record.SetText(field::kKeyText1, std::string(25, 'q'));
  ASSERT_EQ(KeyLength(1), 20);
  // Byte 0 holds key 1's length and byte 5 holds key 6's. Both are restored before the checks, so
  // later tests see the original lengths.
  dorvik_key_constant_block[0] = 7;
  dorvik_key_constant_block[5] = 2;
  const std::string key1 = ContactKey(record, 1);
  const std::string key6 = ContactKey(record, 6);
  dorvik_key_constant_block[0] = 20;
  dorvik_key_constant_block[5] = 4;
  EXPECT_EQ(key1, "QQQQQQQ");
  // A key length of 2 keeps the first two bytes of the four-byte Ssn encoding.
  EXPECT_EQ(key6, "\xBB\x9A"s);
}

TEST(FieldPicturesTest, TheTwelvePicturesInOrder) {
  const std::vector<std::pair<int, std::string>> expected = {
      {15, std::string(15, 'x')}, {25, std::string(25, 'x')},
      {11, "999-99-9999"},        {40, std::string(40, 'x')},
      {35, std::string(35, 'x')}, {25, std::string(25, 'x')},
      {10, "!!!!!-!!!!"},         {12, "999-!!!-!!!!"},
      {12, "ppp-uuu-uuuu"},       {4, "!!!!"},
      {32, std::string(32, '!')}, {5, "XXXXX"}};
  ASSERT_EQ(FieldPictures.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // Positions are reported 1-based in the failure message.
    EXPECT_EQ(FieldPictures[i].capacity, expected[i].first) << i + 1;
    EXPECT_EQ(FieldPictures[i].picture, expected[i].second) << i + 1;
  }
}

}  // namespace
}  // namespace dorvik
