// How the converter turns one source record into a contact record.
//
//   source offset  capacity  contact offset  capacity  treatment
//               4        15               4        15  trim
//              20        25              20        25  trim
//              46        25              46        25  trim
//              72        40              72        40  trim
//             113        35             113        35  trim
//             149        35             149        35  trim
//             185        25             185        25  trim
//             211         2             211         2  trim
//             214         9             214        10  trim
//             224        10             225        12  NormalisePhone
//             235         4             238         4  trim
//   then contact bytes 347..351 (Flags) := source bytes 242, 244, 246, 248, 250.
//
// Texts are length-prefixed; trimming removes characters of code 32 or less at both
// ends. Nothing else of either record is touched.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "contacts/contact_record.h"

namespace dorvik {

// The characters a stored phone number keeps.
inline constexpr std::string_view DialCharacters =
    ",0123456789;ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Trims and upper-cases text, drops every character that is not a dial character, puts
// in the dashes (before the 7th character of a text of 10 or more, then before the 4th
// of a text of 7 or more) and turns letters into their telephone keypad digits. The
// result is not cut; the phone field keeps its first 12 characters.
std::string NormalisePhone(std::string_view text);

// Overwrites the mapped fields of contact from source (a source record as read; a
// shorter one reads as if padded with zeros).
void ConvertedFields(std::span<const uint8_t> source, ContactRecord& contact);

}  // namespace dorvik
