#include "contacts/contact_record.h"

#include <algorithm>
#include <vector>

#include "gtest/gtest.h"

namespace dorvik {
namespace {

namespace field = contact_field;

// The defaults of the record layout, byte by byte, written out from the table.
std::vector<uint8_t> ExpectedDefaults(size_t buffer_size) {
  std::vector<uint8_t> b(buffer_size, 0);
  for (size_t block : {243u, 263u, 283u}) b[block] = b[block + 1] = ' ';
  b[323] = 29219 & 0xFF;  // Date1 = 29219 = 0x7223
  b[324] = 29219 >> 8;
  b[325] = 36523 & 0xFF;  // Date2 = 36523 = 0x8EAB
  b[326] = 36523 >> 8;
  b[327] = 0xFF;  // Ssn = 999999999 = 0x3B9AC9FF
  b[328] = 0xC9;
  b[329] = 0x9A;
  b[330] = 0x3B;
  for (size_t i = 347; i < 354; ++i) b[i] = ' ';  // Flags and Pair
  b[375] = 1;                                     // TailLength
  b[377] = 26;                                    // the tail
  return b;
}

TEST(ContactRecordTest, ResetGivesEveryDefaultOfTheLayout) {
  for (size_t size : {kConverterRecordSize, kMergerRecordSize}) {
    ContactRecord record(size);
    // Whatever the buffer held before, the reset leaves exactly the defaults.
    std::ranges::fill(record.bytes(), uint8_t{0xA5});
    ResetContactRecord(record);
    std::vector<uint8_t> actual(record.bytes().begin(), record.bytes().end());
    EXPECT_EQ(actual, ExpectedDefaults(size)) << "buffer of " << size;
    EXPECT_EQ(record.Date1(), 29219);
    EXPECT_EQ(record.Date2(), 36523);
    EXPECT_EQ(record.Ssn(), 999999999);
    EXPECT_EQ(record.TailLength(), 1);
    EXPECT_EQ(record.StoredLength(), 378u);
    ASSERT_EQ(record.Stored().size(), 378u);
    EXPECT_EQ(record.Stored()[377], 26);
  }
}

TEST(ContactRecordTest, FieldsLandAtTheirOffsets) {
  ContactRecord record;
  ResetContactRecord(record);
  record.SetText(field::kPhone, "800-555-1212-99");  // 15 characters into capacity 12
  record.SetDate1(0x1234);
  record.SetSsn(-2);
  const auto b = record.bytes();
  EXPECT_EQ(b[225], 12);
  EXPECT_EQ(std::string(b.begin() + 226, b.begin() + 238), "800-555-1212");
  EXPECT_EQ(b[238], 0) << "the next field is untouched";
  EXPECT_EQ(record.Text(field::kPhone), "800-555-1212");
  EXPECT_EQ(b[323], 0x34);
  EXPECT_EQ(b[324], 0x12);
  EXPECT_EQ((std::vector<uint8_t>(b.begin() + 327, b.begin() + 331)),
            (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(record.Ssn(), -2);

  // A shorter text rewrites the length and its characters only; the rest of the field
  // keeps what an earlier text left there, as every assignment to a text field did.
  record.SetText(field::kText1, "ABCDEF");
  record.SetText(field::kText1, "XY");
  EXPECT_EQ(std::string(b.begin() + 4, b.begin() + 11), std::string("\x02XYCDEF"));
  EXPECT_EQ(record.Text(field::kText1), "XY");
}

TEST(ContactRecordTest, DamagedLengthsStayInsideTheBuffer) {
  ContactRecord record;
  ResetContactRecord(record);
  auto b = record.bytes();
  std::fill(b.begin() + 5, b.begin() + 20, uint8_t{'t'});
  b[4] = 255;  // Text1 claims 255 characters in a field of 15
  EXPECT_EQ(record.Text(field::kText1), std::string(15, 't'));

  b[375] = 8;  // a tail of 8 bytes cannot be in a 384-byte buffer
  EXPECT_FALSE(record.TailFits());
  EXPECT_TRUE(record.Stored().empty());
  EXPECT_TRUE(record.Tail().empty());

  const std::vector<uint8_t> seven(7, 1), eight(8, 1);
  EXPECT_FALSE(record.SetTail(eight));
  EXPECT_EQ(record.TailLength(), 8) << "a refused tail changes nothing";
  EXPECT_TRUE(record.SetTail(seven));
  EXPECT_EQ(record.StoredLength(), 384u);
  EXPECT_EQ(record.Stored().size(), 384u);

  ContactRecord merger(kMergerRecordSize);
  EXPECT_TRUE(merger.SetTail(std::vector<uint8_t>(2640, 9)));
  EXPECT_EQ(merger.Stored().size(), 3017u);
  EXPECT_FALSE(merger.SetTail(std::vector<uint8_t>(2641, 9)));
}

}  // namespace
}  // namespace dorvik
