/*
 * Builds the byte-string keys of a contact record. Keys 1 and 2 join three text fields with
 * zero-byte separators and upper-case them. Key 3 takes a prefix of the postal code as stored.
 * Keys 4 to 6 encode numeric fields most significant byte first, so byte order is numeric order.
 * Every key is finally cut to KeyLength of its number, which is read again on each call.
 */
#include "contacts/contact_keys.h"

#include "contacts/key_constants.h"
#include "contacts/record_bytes.h"
#include "platform/bytes.h"

namespace dorvik {
namespace {

using namespace record_bytes;
namespace field = contact_field;

// Length of the postal-code prefix that makes key 3.
constexpr size_t kPostalKeyPrefix = 5;

// A separator is added even when a part is empty, so "abc", "", "ghi" gives ABC\0\0GHI.
// Upper-casing goes byte by byte through UpCaseCp437. The 30-byte cut comes before ContactKey's
// cut to the key length.
std::string JoinedUpperKey(std::span<const uint8_t> record, TextField first, TextField second,
                           TextField third) {
  std::string key = ReadText(record, first.offset, first.capacity);
  key += KeyPartSeparator;
  key += ReadText(record, second.offset, second.capacity);
  key += KeyPartSeparator;
  key += ReadText(record, third.offset, third.capacity);
  for (char& c : key) c = static_cast<char>(UpCaseCp437(static_cast<uint8_t>(c)));
  if (key.size() > kMaxKeyText) key.resize(kMaxKeyText);
  return key;
}

}  // namespace

uint8_t UpCaseCp437(uint8_t c) {
  if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 'A');
  switch (c) {
    case 0x81:
      return 0x9A;  // ü Ü
    case 0x82:
      return 0x90;  // é É
    case 0x84:
      return 0x8E;  // ä Ä
    case 0x86:
      return 0x8F;  // å Å
    case 0x87:
      return 0x80;  // ç Ç
    case 0x91:
      return 0x92;  // æ Æ
    case 0x94:
      return 0x99;  // ö Ö
    case 0xA4:
      return 0xA5;  // ñ Ñ
    default:
      return c;
  }
}

std::string EncodeWordKey(uint16_t value) {
  uint8_t bytes[2];
  platform::PutUint16Be(bytes, value);
  return {bytes, bytes + 2};
}

// XOR with 0x80000000 flips the sign bit: INT32_MIN becomes 00 00 00 00, -1 becomes 7F FF FF FF
// and 0 becomes 80 00 00 00. For example, 999999999 is 0x3B9AC9FF and is stored as BB 9A C9 FF.
std::string EncodeLongKey(int32_t value) {
  uint8_t bytes[4];
  platform::PutUint32Be(bytes, static_cast<uint32_t>(value) ^ 0x80000000u);
  return {bytes, bytes + 4};
}

std::string ContactKey(std::span<const uint8_t> record, int key_number) {
  std::string key;
  switch (key_number) {
    case 1:
      key = JoinedUpperKey(record, field::kKeyText1, field::kKeyText2, field::kKeyText3);
      break;
    case 2:
      key = JoinedUpperKey(record, field::kKeyText3, field::kKeyText1, field::kKeyText2);
      break;
    case 3:
      key = ReadText(record, field::kPostalCode.offset, field::kPostalCode.capacity);
      if (key.size() > kPostalKeyPrefix) key.resize(kPostalKeyPrefix);
      break;
    case 4:
      key = EncodeWordKey(ReadLe16(record, field::kDate1.offset));
      break;
    case 5:
      key = EncodeWordKey(ReadLe16(record, field::kDate2.offset));
      break;
    case 6:
      key = EncodeLongKey(static_cast<int32_t>(ReadLe32(record, field::kSsn.offset)));
      break;
    // Key numbers outside 1 to 6 return before the length cut, so KeyLength is never asked about
    // them.
    default:
      return {};
  }
  // Key 3 may already be five bytes, yet it is still cut again here if KeyLength(3) is shorter.
  size_t length = KeyLength(key_number);
  if (key.size() > length) key.resize(length);
  return key;
}

}  // namespace dorvik
