// The contact record: one record of a Dorvik contact database.
//
// A fixed part of 377 bytes followed by a tail whose length the record carries at
// offset 375; the stored length of a record is 377 + TailLength. Numbers are
// little-endian; a text of capacity n takes n + 1 bytes (length byte, then characters).
//
//   offset size  field        contents                         default
//        0    4  Reserved     4 bytes                          0
//        4   16  Text1        text, capacity 15                empty
//       20   26  KeyText1     text, capacity 25                empty
//       46   26  KeyText2     text, capacity 25                empty
//       72   41  KeyText3     text, capacity 40                empty
//      113   36  Text2        text, capacity 35                empty
//      149   36  Text3        text, capacity 35                empty
//      185   26  Text4        text, capacity 25                empty
//      211    3  Text5        text, capacity 2                 empty
//      214   11  PostalCode   text, capacity 10                empty
//      225   13  Phone        text, capacity 12                empty
//      238    5  Text6        text, capacity 4                 empty
//      243   20  Block1       20 bytes                         2 spaces, then 0
//      263   20  Block2       20 bytes                         2 spaces, then 0
//      283   20  Block3       20 bytes                         2 spaces, then 0
//      303   20  Block4       20 bytes                         0
//      323    2  Date1        16-bit day number                29219 (1 January 1980)
//      325    2  Date2        16-bit day number                36523 (31 December 1999)
//      327    4  Ssn          32-bit signed                    999999999
//      331   16  Spare1       16 bytes                         0
//      347    5  Flags        5 characters                     5 spaces
//      352    2  Pair         2 characters                     2 spaces
//      354   21  Spare2       21 bytes                         0
//      375    2  TailLength   16-bit unsigned                  1
//      377    -  Tail         TailLength bytes                 one byte 26 (Ctrl-Z)
//
// The converter holds a record in a 384-byte buffer (tail of at most 7 bytes), the
// merger in a 3017-byte buffer (tail of at most 2640 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dorvik {

inline constexpr size_t kContactFixedSize = 377;
inline constexpr size_t kConverterRecordSize = 384;
inline constexpr size_t kMergerRecordSize = 3017;
inline constexpr uint8_t kDefaultTailByte = 26;

// A length-prefixed text field: offset of its length byte and its capacity.
struct TextField {
  size_t offset;
  size_t capacity;
  constexpr size_t end() const { return offset + capacity + 1; }
};

// A field of raw bytes.
struct ByteField {
  size_t offset;
  size_t size;
  constexpr size_t end() const { return offset + size; }
};

namespace contact_field {
inline constexpr ByteField kReserved{0, 4};
inline constexpr TextField kText1{4, 15};
inline constexpr TextField kKeyText1{20, 25};
inline constexpr TextField kKeyText2{46, 25};
inline constexpr TextField kKeyText3{72, 40};
inline constexpr TextField kText2{113, 35};
inline constexpr TextField kText3{149, 35};
inline constexpr TextField kText4{185, 25};
inline constexpr TextField kText5{211, 2};
inline constexpr TextField kPostalCode{214, 10};
inline constexpr TextField kPhone{225, 12};
inline constexpr TextField kText6{238, 4};
inline constexpr ByteField kBlock1{243, 20};
inline constexpr ByteField kBlock2{263, 20};
inline constexpr ByteField kBlock3{283, 20};
inline constexpr ByteField kBlock4{303, 20};
inline constexpr ByteField kDate1{323, 2};
inline constexpr ByteField kDate2{325, 2};
inline constexpr ByteField kSsn{327, 4};
inline constexpr ByteField kSpare1{331, 16};
inline constexpr ByteField kFlags{347, 5};
inline constexpr ByteField kPair{352, 2};
inline constexpr ByteField kSpare2{354, 21};
inline constexpr ByteField kTailLength{375, 2};
inline constexpr size_t kTail = 377;

// The fields follow each other without gaps and end where the tail begins.
static_assert(kReserved.end() == kText1.offset && kText1.end() == kKeyText1.offset &&
              kKeyText1.end() == kKeyText2.offset && kKeyText2.end() == kKeyText3.offset &&
              kKeyText3.end() == kText2.offset && kText2.end() == kText3.offset &&
              kText3.end() == kText4.offset && kText4.end() == kText5.offset &&
              kText5.end() == kPostalCode.offset && kPostalCode.end() == kPhone.offset &&
              kPhone.end() == kText6.offset && kText6.end() == kBlock1.offset &&
              kBlock1.end() == kBlock2.offset && kBlock2.end() == kBlock3.offset &&
              kBlock3.end() == kBlock4.offset && kBlock4.end() == kDate1.offset &&
              kDate1.end() == kDate2.offset && kDate2.end() == kSsn.offset &&
              kSsn.end() == kSpare1.offset && kSpare1.end() == kFlags.offset &&
              kFlags.end() == kPair.offset && kPair.end() == kSpare2.offset &&
              kSpare2.end() == kTailLength.offset && kTailLength.end() == kTail);
}  // namespace contact_field

static_assert(contact_field::kTail == kContactFixedSize, "the fixed part is 377 bytes");
static_assert(kConverterRecordSize == kContactFixedSize + 7, "converter tail of at most 7");
static_assert(kMergerRecordSize == kContactFixedSize + 2640, "merger tail of at most 2640");

// Day numbers of the date defaults, and the default social security number.
inline constexpr uint16_t kDefaultDate1 = 29219;
inline constexpr uint16_t kDefaultDate2 = 36523;
inline constexpr int32_t kDefaultSsn = 999999999;

// A record buffer of fixed size with accessors for every field. Bytes past the end of
// the stored record (377 + TailLength) belong to the buffer and carry no meaning.
class ContactRecord {
 public:
  // A zeroed buffer of buffer_size bytes (kConverterRecordSize or kMergerRecordSize); a
  // smaller size is raised to 378, the fixed part and one tail byte.
  explicit ContactRecord(size_t buffer_size = kConverterRecordSize);

  std::span<uint8_t> bytes() { return bytes_; }
  std::span<const uint8_t> bytes() const { return bytes_; }
  size_t buffer_size() const { return bytes_.size(); }

  std::string Text(TextField field) const;
  // Stores text cut to the field's capacity.
  void SetText(TextField field, std::string_view text);
  std::span<const uint8_t> Bytes(ByteField field) const;
  std::span<uint8_t> Bytes(ByteField field);

  uint16_t Date1() const;
  void SetDate1(uint16_t day);
  uint16_t Date2() const;
  void SetDate2(uint16_t day);
  int32_t Ssn() const;
  void SetSsn(int32_t ssn);
  uint16_t TailLength() const;

  // 377 + TailLength.
  size_t StoredLength() const;
  // Whether the stored record lies within the buffer (a damaged TailLength may not).
  bool TailFits() const { return StoredLength() <= bytes_.size(); }
  // The stored record, or nothing when its tail does not fit the buffer.
  std::span<const uint8_t> Stored() const;
  // The tail bytes, or nothing when they do not fit the buffer.
  std::span<const uint8_t> Tail() const;
  // Sets the tail and TailLength; false (record unchanged) when it does not fit.
  bool SetTail(std::span<const uint8_t> tail);

 private:
  std::vector<uint8_t> bytes_;
};

// Sets the whole buffer to 0, then every non-zero default: Date1, Date2, Ssn, the two
// spaces that open Block1 to Block3, the spaces of Flags and Pair, TailLength 1 and the
// tail byte 26.
void ResetContactRecord(ContactRecord& record);

}  // namespace dorvik
