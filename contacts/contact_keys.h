// The key texts of a contact record, the number encoders behind them, and the edit
// pictures carried by the object form of the contact layer.
//
//   key  built from                                                   cut to
//     1  KeyText1, separator, KeyText2, separator, KeyText3, upper-cased   KeyLength(1)
//     2  KeyText3, separator, KeyText1, separator, KeyText2, upper-cased   KeyLength(2)
//     3  the first five characters of PostalCode, as stored               KeyLength(3)
//     4  EncodeWordKey(Date1)                                              KeyLength(4)
//     5  EncodeWordKey(Date2)                                              KeyLength(5)
//     6  EncodeLongKey(Ssn)                                                KeyLength(6)
//
// Key texts are byte strings compared as unsigned bytes; the encoders make that order
// the numeric order.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "contacts/contact_record.h"

namespace dorvik {

// Placed between the parts of keys 1 and 2.
inline constexpr char KeyPartSeparator = '\0';
// Keys 1 and 2 are cut to this before the cut to their key length.
inline constexpr size_t kMaxKeyText = 30;

// The key text of key 1 to 6 of a record given as its bytes (as stored or as read; a
// short or damaged record is read as if padded with zeros). Any other key number gives
// the empty text.
std::string ContactKey(std::span<const uint8_t> record, int key_number);
inline std::string ContactKey(const ContactRecord& record, int key_number) {
  return ContactKey(record.bytes(), key_number);
}

// High byte, then low byte: text order is unsigned order.
std::string EncodeWordKey(uint16_t value);
// Sign bit inverted, then most significant byte first: text order is signed order.
std::string EncodeLongKey(int32_t value);

// The upper case of a code page 437 character: a..z, and the accented small letters that
// have a capital in the code page (ü, é, ä, å, ç, æ, ö, ñ). Everything else is unchanged.
uint8_t UpCaseCp437(uint8_t c);

// One edit picture: a text of the given capacity.
struct FieldPicture {
  uint8_t capacity;
  std::string_view picture;
};

// The twelve edit pictures, in their fixed order. Nothing in the suite reads them; the
// object form of the contact layer carries them.
inline constexpr std::array<FieldPicture, 12> FieldPictures = {{
    {15, "xxxxxxxxxxxxxxx"},                           // Text1
    {25, "xxxxxxxxxxxxxxxxxxxxxxxxx"},                 // KeyText1, KeyText2
    {11, "999-99-9999"},                               // Ssn shown as text
    {40, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},  // KeyText3
    {35, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},       // Text2, Text3
    {25, "xxxxxxxxxxxxxxxxxxxxxxxxx"},                 // Text4
    {10, "!!!!!-!!!!"},                                // PostalCode
    {12, "999-!!!-!!!!"},                              // Phone
    {12, "ppp-uuu-uuuu"},                              // no field
    {4, "!!!!"},                                       // Text6
    {32, "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!"},          // no field
    {5, "XXXXX"},                                      // Flags
}};

constexpr bool PicturesFillTheirCapacity() {
  for (const FieldPicture& p : FieldPictures) {
    if (p.picture.size() != p.capacity) return false;
  }
  return true;
}
static_assert(PicturesFillTheirCapacity(), "every picture is as long as its capacity");

}  // namespace dorvik
