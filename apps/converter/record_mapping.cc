/*
 * Copies one source record into a contact record field by field. Each entry of kTextMappings reads
 * a length-prefixed text within its source capacity and stores it, trimmed, in its contact field;
 * the phone text goes through NormalisePhone instead. Five spaced source bytes then fill the
 * contact's flag bytes.
 */
#include "apps/converter/record_mapping.h"

#include <array>

#include "contacts/record_bytes.h"
#include "platform/ascii.h"

namespace dorvik {
namespace {

namespace field = contact_field;

struct TextMapping {
  size_t source_offset;
  size_t source_capacity;
  TextField contact;
};

constexpr std::array<TextMapping, 11> kTextMappings = {{
    {4, 15, field::kText1},
    {20, 25, field::kKeyText1},
    {46, 25, field::kKeyText2},
    {72, 40, field::kKeyText3},
    {113, 35, field::kText2},
    {149, 35, field::kText3},
    {185, 25, field::kText4},
    {211, 2, field::kText5},
    {214, 9, field::kPostalCode},
    {224, 10, field::kPhone},
    {235, 4, field::kText6},
}};
// Picks the phone row out of kTextMappings by its source offset, so it must stay equal to that
// row's 224.
constexpr size_t kSourcePhoneOffset = 224;
constexpr std::array<size_t, 5> kSourceFlagBytes = {242, 244, 246, 248, 250};

// Tests the byte value, so control characters and space are removed but bytes of 128 and up stay.
std::string_view Trimmed(std::string_view text) {
  auto blank = [](char c) { return static_cast<uint8_t>(c) <= 32; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Only called with 'A'..'Z': 'C' is index 2 and gives '2'.
char KeypadDigit(char letter) {
  static constexpr std::string_view kKeypad = "22233344455566677778889999";  // A..Z
  return kKeypad[static_cast<size_t>(letter - 'A')];
}

}  // namespace

std::string NormalisePhone(std::string_view text) {
  std::string phone;
  for (char c : Trimmed(text)) {
    c = platform::AsciiUpper(c);
    if (DialCharacters.find(c) != std::string_view::npos) phone += c;
  }
  // Dashes go in before letters become digits, and letters count as characters: 8005551212 becomes
  // 800555-1212, then 800-555-1212.
  if (phone.size() >= 10) phone.insert(6, 1, '-');
  if (phone.size() >= 7) phone.insert(3, 1, '-');
  for (char& c : phone) {
    if (c >= 'A' && c <= 'Z') c = KeypadDigit(c);
  }
  return phone;
}

void ConvertedFields(std::span<const uint8_t> source, ContactRecord& contact) {
  for (const TextMapping& m : kTextMappings) {
    // A damaged length byte is read as the source field's capacity, never past it.
    const std::string text = record_bytes::ReadText(source, m.source_offset, m.source_capacity);
    if (m.source_offset == kSourcePhoneOffset) {
      contact.SetText(m.contact, NormalisePhone(text));
    } else {
      contact.SetText(m.contact, Trimmed(text));
    }
  }
  std::span<uint8_t> flags = contact.Bytes(field::kFlags);
  for (size_t i = 0; i < kSourceFlagBytes.size(); ++i) {
    flags[i] = record_bytes::ByteAt(source, kSourceFlagBytes[i]);
  }
}

}  // namespace dorvik
