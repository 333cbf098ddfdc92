/*
 * Implements ContactRecord over one byte vector: text fields go through ReadText and WriteText,
 * numbers through little-endian reads and writes at fixed offsets, and the tail is sized by
 * TailLength. ResetContactRecord builds the layout defaults through those same setters.
 */
#include "contacts/contact_record.h"

#include <algorithm>

#include "contacts/record_bytes.h"

namespace dorvik {

using namespace record_bytes;
namespace field = contact_field;

// The buffer never goes below 378 bytes, so the fixed part and one tail byte always fit; a
// requested 100 becomes 378.
ContactRecord::ContactRecord(size_t buffer_size)
    : bytes_(std::max(buffer_size, kContactFixedSize + 1), 0) {}

std::string ContactRecord::Text(TextField f) const {
  return ReadText(bytes_, f.offset, f.capacity);
}

void ContactRecord::SetText(TextField f, std::string_view text) {
  WriteText(bytes_, f.offset, f.capacity, text);
}

std::span<const uint8_t> ContactRecord::Bytes(ByteField f) const {
  return std::span<const uint8_t>(bytes_).subspan(f.offset, f.size);
}

std::span<uint8_t> ContactRecord::Bytes(ByteField f) {
  return std::span<uint8_t>(bytes_).subspan(f.offset, f.size);
}

uint16_t ContactRecord::Date1() const {
  return ReadLe16(bytes_, field::kDate1.offset);
}
void ContactRecord::SetDate1(uint16_t day) {
  WriteLe16(bytes_, field::kDate1.offset, day);
}
uint16_t ContactRecord::Date2() const {
  return ReadLe16(bytes_, field::kDate2.offset);
}
void ContactRecord::SetDate2(uint16_t day) {
  WriteLe16(bytes_, field::kDate2.offset, day);
}

// The 32-bit word is reinterpreted as signed, so bytes FE FF FF FF read back as -2.
int32_t ContactRecord::Ssn() const {
  return static_cast<int32_t>(ReadLe32(bytes_, field::kSsn.offset));
}

void ContactRecord::SetSsn(int32_t ssn) {
  WriteLe32(bytes_, field::kSsn.offset, static_cast<uint32_t>(ssn));
}

uint16_t ContactRecord::TailLength() const {
  return ReadLe16(bytes_, field::kTailLength.offset);
}

size_t ContactRecord::StoredLength() const {
  return kContactFixedSize + TailLength();
}

std::span<const uint8_t> ContactRecord::Stored() const {
  // A damaged TailLength, such as 8 in a 384-byte buffer, gives an empty span instead of a read
  // past the buffer.
  if (!TailFits()) return {};
  return std::span<const uint8_t>(bytes_).first(StoredLength());
}

std::span<const uint8_t> ContactRecord::Tail() const {
  if (!TailFits()) return {};
  return std::span<const uint8_t>(bytes_).subspan(field::kTail, TailLength());
}

bool ContactRecord::SetTail(std::span<const uint8_t> tail) {
  // Checks before writing, so a refused tail leaves TailLength and bytes unchanged; a 3017-byte
  // buffer takes at most 2640 tail bytes.
  if (tail.size() > bytes_.size() - kContactFixedSize || tail.size() > 0xFFFF) return false;
  WriteLe16(bytes_, field::kTailLength.offset, static_cast<uint16_t>(tail.size()));
  std::copy(tail.begin(), tail.end(), bytes_.begin() + field::kTail);
  return true;
}

void ResetContactRecord(ContactRecord& record) {
  std::span<uint8_t> bytes = record.bytes();
  std::fill(bytes.begin(), bytes.end(), uint8_t{0});
  record.SetDate1(kDefaultDate1);
  record.SetDate2(kDefaultDate2);
  record.SetSsn(kDefaultSsn);
  // Only the first two bytes of Block1 to Block3 become spaces; Block4 stays zero.
  for (ByteField block : {field::kBlock1, field::kBlock2, field::kBlock3}) {
    bytes[block.offset] = ' ';
    bytes[block.offset + 1] = ' ';
  }
  for (ByteField spaces : {field::kFlags, field::kPair}) {
    for (uint8_t& byte : record.Bytes(spaces)) byte = ' ';
  }
  static constexpr uint8_t kDefaultTail[] = {kDefaultTailByte};
  record.SetTail(kDefaultTail);
}

}  // namespace dorvik
