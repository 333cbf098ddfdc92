// The contact record seen as a table row: one column per field of the record, in record
// order, with the text each export writes for it and the way an import reads it back.
//
//   kind    export text                              import accepts
//   text    UTF-8 of the code page 437 characters    UTF-8 that code page 437 holds, at
//                                                    most the field's capacity
//   chars   UTF-8, exactly the field's size          the same, shorter filled with spaces
//   bytes   lower-case hexadecimal, 2 per byte       exactly that many hex digits
//   date    ISO date 1900-01-01..2079-06-06          an ISO date in that range
//   number  decimal (Ssn signed, TailLength)         a whole number in the field's range
//   tail    hexadecimal of the tail bytes            hex digits, at most 2640 bytes
//
// An empty value of a field other than a text leaves the field's default (an empty Tail
// with TailLength 0 is an empty tail).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "contacts/contact_record.h"

namespace dorvik::tool {

enum class FieldKind { kText, kChars, kBytes, kDate, kNumber, kTail };

struct TableField {
  const char* name;
  FieldKind kind;
  size_t offset;
  size_t size;  // capacity of a text, bytes of the others
};

// Every field of the contact record, in record order.
const std::vector<TableField>& TableFields();
// The index of the field called name (letter case not minded), or nullopt.
std::optional<size_t> FieldIndex(const std::string& name);

// The field's value as the export writes it; *number tells whether JSON writes it
// unquoted. A record shorter than its fixed part reads as if padded with zeros.
std::string FieldText(const TableField& field, const std::vector<uint8_t>& record, bool* number);

// The fixed part of a record (kContactFixedSize bytes): the record itself, or, for a
// record shorter than that, *padded filled with it and zeros.
const uint8_t* FixedPart(const std::vector<uint8_t>& record,
                         std::array<uint8_t, kContactFixedSize>* padded);
// FieldText appended to *out, with the record's fixed part from FixedPart: the export's
// path, which makes no text of its own for each field.
void AppendFieldText(const TableField& field, const uint8_t* fixed,
                     const std::vector<uint8_t>& record, std::string* out, bool* number);

// The day number of an ISO date (1900-01-01 is day 0), or nullopt when the text is not a
// date of the 16-bit range.
std::optional<uint16_t> DayNumberOf(const std::string& iso);

// A contact record built from named values (field index -> text), starting from the
// record defaults. False with *problem (naming the field) when a value cannot be stored.
bool RecordFromValues(const std::vector<std::optional<std::string>>& values, ContactRecord* record,
                      std::string* problem);

}  // namespace dorvik::tool
