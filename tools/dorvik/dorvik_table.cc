/*
 * Converts a contact record to and from a row of text with one value per field, the table that the
 * export writes and the import reads. TableFields lists each field's name, kind, offset and size
 * in record order. FieldText and AppendFieldText read one field from the record's fixed part,
 * which FixedPart pads with zeros when the record is short, and turn it into UTF-8, hex, an ISO
 * date or a decimal number. RecordFromValues goes the other way: it resets a record to its
 * defaults, parses each given value by its field's kind, and checks the tail against TailLength
 * only after every field is read. Code page 437 text goes through a 256-entry table that is built
 * once.
 */
#include "tools/dorvik/dorvik_table.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "tools/cp437.h"
#include "tools/dorvik/dorvik_export.h"

namespace dorvik::tool {
namespace {

namespace cf = contact_field;

// A text field's table size is its capacity, counted after the length byte that AppendFieldText
// skips.
constexpr TableField Text(const char* name, TextField f) {
  return {name, FieldKind::kText, f.offset, f.capacity};
}
// Fixed-size fields keep their byte count as the size, and the kind decides how those bytes are
// shown.
constexpr TableField Raw(const char* name, FieldKind kind, ByteField f) {
  return {name, kind, f.offset, f.size};
}

// The longest tail a program of the suite carries (the merger's record buffer).
constexpr size_t kMaxTail = kMergerRecordSize - kContactFixedSize;

// Grows *out once by two characters per byte and fills them in place, high nibble first, in lower
// case: the bytes 2f a0 append "2fa0". A size of 0 appends nothing.
void AppendHex(const uint8_t* bytes, size_t size, std::string* out) {
  static const char kDigits[] = "0123456789abcdef";
  const size_t at = out->size();
  out->resize(at + size * 2);
  char* to = out->data() + at;
  for (size_t i = 0; i < size; ++i) {
    *to++ = kDigits[bytes[i] >> 4];
    *to++ = kDigits[bytes[i] & 15];
  }
}

// The UTF-8 of each code page 437 byte, made once from Cp437ToUtf8: a byte's text is then
// copied, not worked out again for every character of every contact.
struct Utf8OfByte {
  char text[4];
  uint8_t size;
};
// The lambda runs once, on first use of this function-local static, and converts each byte on its
// own. Sizes are clamped to four so that a copy never overruns text.
const std::array<Utf8OfByte, 256>& Utf8Table() {
  static const std::array<Utf8OfByte, 256> table = [] {
    std::array<Utf8OfByte, 256> made{};
    for (int b = 0; b < 256; ++b) {
      const std::string utf8 = Cp437ToUtf8(std::string(1, static_cast<char>(b)));
      made[static_cast<size_t>(b)].size = static_cast<uint8_t>(std::min<size_t>(utf8.size(), 4));
      std::copy_n(utf8.begin(), made[static_cast<size_t>(b)].size,
                  made[static_cast<size_t>(b)].text);
    }
    return made;
  }();
  return table;
}

// Each byte is looked up in the table. One-byte results are pushed as a single char and longer
// ones are appended whole. A zero byte inside a field is converted like any other byte.
void AppendUtf8OfCp437(const uint8_t* bytes, size_t size, std::string* out) {
  const std::array<Utf8OfByte, 256>& table = Utf8Table();
  for (size_t i = 0; i < size; ++i) {
    const Utf8OfByte& c = table[bytes[i]];
    if (c.size == 1) {
      *out += c.text[0];
    } else {
      out->append(c.text, c.size);
    }
  }
}

// Two digits make one byte, the first digit being the high one, and either letter case is
// accepted. An odd length, a non-hex digit, a sign or a prefix fails the whole text. An empty text
// gives an empty vector, not nullopt.
std::optional<std::vector<uint8_t>> FromHex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char* at = text.data() + 2 * i;
    unsigned value = 0;
    // from_chars must consume both characters: "4G" stops after one character and is refused.
    if (std::from_chars(at, at + 2, value, 16).ptr != at + 2) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(value);
  }
  return bytes;
}

// The whole text must parse as T in base 10. Leading spaces, a plus sign, trailing characters or a
// value outside T give nullopt; for uint16_t, both 65536 and -1 are refused.
template <typename T>
std::optional<T> WholeNumber(const std::string& text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

const std::vector<TableField>& TableFields() {
  // Built once. Positions in this vector are the column indices that FieldIndex returns and that
  // RecordFromValues expects. Tail's size is 0 because its length comes from the record, not from
  // the table.
  static const std::vector<TableField> fields = {
      Raw("Reserved", FieldKind::kBytes, cf::kReserved),
      Text("Text1", cf::kText1),
      Text("KeyText1", cf::kKeyText1),
      Text("KeyText2", cf::kKeyText2),
      Text("KeyText3", cf::kKeyText3),
      Text("Text2", cf::kText2),
      Text("Text3", cf::kText3),
      Text("Text4", cf::kText4),
      Text("Text5", cf::kText5),
      Text("PostalCode", cf::kPostalCode),
      Text("Phone", cf::kPhone),
      Text("Text6", cf::kText6),
      Raw("Block1", FieldKind::kBytes, cf::kBlock1),
      Raw("Block2", FieldKind::kBytes, cf::kBlock2),
      Raw("Block3", FieldKind::kBytes, cf::kBlock3),
      Raw("Block4", FieldKind::kBytes, cf::kBlock4),
      Raw("Date1", FieldKind::kDate, cf::kDate1),
      Raw("Date2", FieldKind::kDate, cf::kDate2),
      Raw("Ssn", FieldKind::kNumber, cf::kSsn),
      Raw("Spare1", FieldKind::kBytes, cf::kSpare1),
      Raw("Flags", FieldKind::kChars, cf::kFlags),
      Raw("Pair", FieldKind::kChars, cf::kPair),
      Raw("Spare2", FieldKind::kBytes, cf::kSpare2),
      Raw("TailLength", FieldKind::kNumber, cf::kTailLength),
      {"Tail", FieldKind::kTail, cf::kTail, 0},
  };
  return fields;
}

// A linear search that compares lengths first, then letters without regard to case, so "ssn" and
// "SSN" both give Ssn's index. The cast to unsigned char keeps tolower defined for bytes above
// 127.
std::optional<size_t> FieldIndex(const std::string& name) {
  const std::vector<TableField>& fields = TableFields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (name.size() == std::strlen(fields[i].name) &&
        std::equal(name.begin(), name.end(), fields[i].name, [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return i;
    }
  }
  return std::nullopt;
}

// A full-length record is read in place with no copy. A shorter one is copied into *padded with
// the rest zeroed, so the returned pointer is good only while *padded lives. An empty record reads
// as all zeros.
const uint8_t* FixedPart(const std::vector<uint8_t>& record,
                         std::array<uint8_t, kContactFixedSize>* padded) {
  if (record.size() >= kContactFixedSize) return record.data();
  padded->fill(0);
  std::copy(record.begin(), record.end(), padded->begin());
  return padded->data();
}

// Reads at fixed + offset, so fixed must hold kContactFixedSize bytes; only the tail is read past
// that, from record itself. *number becomes true only for kNumber.
void AppendFieldText(const TableField& field, const uint8_t* fixed,
                     const std::vector<uint8_t>& record, std::string* out, bool* number) {
  *number = false;
  const uint8_t* at = fixed + field.offset;
  switch (field.kind) {
    case FieldKind::kText:
      // A text starts with its length byte. A length above the capacity is clamped to it, so one
      // byte cannot make the read run into the next field. On a zero-padded short record the
      // length is 0 and nothing is appended.
      AppendUtf8OfCp437(at + 1, std::min<size_t>(at[0], field.size), out);
      return;
    case FieldKind::kChars:
      // Every byte of a chars field is shown, trailing spaces included.
      AppendUtf8OfCp437(at, field.size, out);
      return;
    case FieldKind::kBytes:
      AppendHex(at, field.size, out);
      return;
    case FieldKind::kDate:
      *out += IsoDate(static_cast<uint16_t>(at[0] | at[1] << 8));
      return;
    case FieldKind::kNumber: {
      *number = true;
      // TailLength (size 2) is read unsigned. Ssn's four bytes are joined little-endian and cast
      // to int32_t, so ff ff ff ff shows as -1.
      const int64_t value =
          field.size == 2
              ? int64_t{at[0] | at[1] << 8}
              : int64_t{static_cast<int32_t>(static_cast<uint32_t>(at[0]) | uint32_t{at[1]} << 8 |
                                             uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24)};
      // 24 characters hold any int64_t in decimal, sign included.
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
      out->append(digits, end);
      return;
    }
    case FieldKind::kTail:
      // The bytes past the fixed part are the tail. A record no longer than the fixed part gives
      // empty text.
      if (record.size() > kContactFixedSize) {
        AppendHex(record.data() + kContactFixedSize, record.size() - kContactFixedSize, out);
      }
      return;
  }
}

// Keeps the padding buffer on its own stack for the single call that needs it.
std::string FieldText(const TableField& field, const std::vector<uint8_t>& record, bool* number) {
  std::array<uint8_t, kContactFixedSize> padded;
  std::string text;
  AppendFieldText(field, FixedPart(record, &padded), record, &text, number);
  return text;
}

std::optional<uint16_t> DayNumberOf(const std::string& iso) {
  // Only the exact YYYY-MM-DD shape passes: ten characters with dashes at positions 4 and 7.
  if (iso.size() != 10 || iso[4] != '-' || iso[7] != '-') return std::nullopt;
  auto year = WholeNumber<int>(iso.substr(0, 4));
  auto month = WholeNumber<int>(iso.substr(5, 2));
  auto day = WholeNumber<int>(iso.substr(8, 2));
  // Month and day are not range-checked here. A month 13 or a day 00 still yields some day number,
  // and the round trip through IsoDate below refuses it.
  if (!year || !month || !day || *year < 1900 || *year > 2079) return std::nullopt;
  // Days from 1 March 0000 of the civil date, less those of 1 January 1900.
  int y = *year - (*month <= 2 ? 1 : 0);
  // January and February count as the end of the previous year, so the leap day comes last. era
  // and yoe split the years into 400-year cycles of 146097 days.
  int era = y / 400;
  int yoe = y - era * 400;
  int mp = (*month + 9) % 12;
  int doy = (153 * mp + 2) / 5 + *day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1900-01-01: y = 1899, era 4, yoe 299, mp 10, doy 306, doe 109513, and 4 × 146097 + 109513
  // − 719468 = −25567, plus 25567 gives day 0. For 1900-03-01 the same steps give 59.
  int64_t days = int64_t{era} * 146097 + doe - 719468 + 25567;
  // 2079-06-06 is day 65535, so 2079-06-07 is refused here even though its year passed the check
  // above.
  if (days < 0 || days > 65535) return std::nullopt;
  // A day the month does not have (2001-02-30) comes back as another date.
  if (IsoDate(static_cast<uint16_t>(days)) != iso) return std::nullopt;
  return static_cast<uint16_t>(days);
}

// values[i] belongs to TableFields()[i], and nullopt means the column was not given, which leaves
// the default. Values past the last field are ignored. On false, the record keeps whatever was
// stored before the failing field.
bool RecordFromValues(const std::vector<std::optional<std::string>>& values, ContactRecord* record,
                      std::string* problem) {
  // Every field starts at its default, so a row that names only KeyText1 differs from the defaults
  // only in that field.
  ResetContactRecord(*record);
  const std::vector<TableField>& fields = TableFields();
  std::span<uint8_t> bytes = record->bytes();
  // The tail given, if any (a flag beside a plain vector: GCC 12 warns falsely about an
  // optional vector here in an optimised build).
  bool has_tail = false;
  std::vector<uint8_t> tail;
  // TailLength is kept here, not written. The record's own tail length follows SetTail, and the
  // given number is only checked against it at the end.
  std::optional<uint16_t> tail_length;
  for (size_t i = 0; i < fields.size() && i < values.size(); ++i) {
    if (!values[i]) continue;
    const TableField& field = fields[i];
    const std::string& value = *values[i];
    const std::string name = field.name;
    // An empty text is a real value that stores an empty text. For the other kinds an empty value
    // keeps the default, except that an empty Tail is remembered as an explicitly empty tail.
    if (value.empty() && field.kind != FieldKind::kText) {
      if (field.kind == FieldKind::kTail) {
        has_tail = true;
        tail.clear();
      }
      continue;
    }
    switch (field.kind) {
      case FieldKind::kText:
      case FieldKind::kChars: {
        std::string cp437, why;
        if (!Utf8ToCp437(value, &cp437, &why)) {
          *problem = name + ": " + why;
          return false;
        }
        // Capacity counts code page 437 bytes, one per character, not UTF-8 bytes: "Müller" counts
        // as six.
        if (cp437.size() > field.size) {
          *problem = name + ": " + std::to_string(cp437.size()) + " characters, at most " +
                     std::to_string(field.size);
          return false;
        }
        if (field.kind == FieldKind::kText) {
          record->SetText(TextField{field.offset, field.size}, cp437);
        } else {
          // Chars fields are fixed-width: "YN" in a five-byte field is stored as YN followed by
          // three spaces.
          cp437.resize(field.size, ' ');
          std::copy(cp437.begin(), cp437.end(),
                    bytes.begin() + static_cast<ptrdiff_t>(field.offset));
        }
        break;
      }
      case FieldKind::kBytes: {
        auto hex = FromHex(value);
        // Exactly size bytes are required. The message counts digits, so a 4-byte field asks for
        // 8.
        if (!hex || hex->size() != field.size) {
          *problem = name + ": not " + std::to_string(field.size * 2) + " hexadecimal digits";
          return false;
        }
        std::copy(hex->begin(), hex->end(), bytes.begin() + static_cast<ptrdiff_t>(field.offset));
        break;
      }
      case FieldKind::kDate: {
        auto day = DayNumberOf(value);
        if (!day) {
          *problem = name + ": '" + value + "' is not a date from 1900-01-01 to 2079-06-06";
          return false;
        }
        // Stored low byte first, the order in which AppendFieldText reads it.
        bytes[field.offset] = static_cast<uint8_t>(*day & 0xFF);
        bytes[field.offset + 1] = static_cast<uint8_t>(*day >> 8);
        break;
      }
      case FieldKind::kNumber: {
        // The size tells the two number fields apart: two bytes means TailLength, anything else
        // means Ssn.
        if (field.size == 2) {
          auto length = WholeNumber<uint16_t>(value);
          if (!length) {
            *problem = name + ": '" + value + "' is not a whole number from 0 to 65535";
            return false;
          }
          tail_length = *length;
        } else {
          auto ssn = WholeNumber<int32_t>(value);
          if (!ssn) {
            *problem = name + ": '" + value + "' is not a whole number of 32 bits";
            return false;
          }
          record->SetSsn(*ssn);
        }
        break;
      }
      case FieldKind::kTail: {
        std::optional<std::vector<uint8_t>> hex = FromHex(value);
        if (!hex) {
          *problem = name + ": not hexadecimal digits, two for each byte";
          return false;
        }
        tail = std::move(*hex);
        has_tail = true;
        // The bound is checked after the move so the message can give the count. Returning here
        // means SetTail never sees an over-long tail.
        if (tail.size() > kMaxTail) {
          *problem = name + ": " + std::to_string(tail.size()) + " bytes, at most " +
                     std::to_string(kMaxTail);
          return false;
        }
        break;
      }
    }
  }
  // An empty Tail is an empty tail only beside TailLength 0; otherwise the default stays.
  if (has_tail && tail.empty() && tail_length != uint16_t{0}) has_tail = false;
  // SetTail makes the record's own check for room. Its refusal is reported under Tail.
  if (has_tail && !record->SetTail(tail)) {
    *problem = "Tail: does not fit the record";
    return false;
  }
  // Compared with the tail the record ends with, whether given or default: TailLength 3 with Tail
  // "" keeps the default tail, so 3 must equal that tail's length.
  if (tail_length && *tail_length != record->TailLength()) {
    *problem = "TailLength: " + std::to_string(*tail_length) + ", but the tail holds " +
               std::to_string(record->TailLength()) + " bytes";
    return false;
  }
  return true;
}

}  // namespace dorvik::tool
