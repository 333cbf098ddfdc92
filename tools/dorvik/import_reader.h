// The rows of an import, read piece by piece from an open file: CSV (a header of field
// names, then one contact per row, values separated by one chosen character) or JSON (one
// object per line, or one array of objects). Each row comes checked: a contact record that
// can be stored, or the reason it cannot be one. The reader holds one row at a time and a
// buffer of 64 KiB, whatever the size of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contacts/contact_record.h"
#include "platform/platform.h"

namespace dorvik::tool {

enum class ImportFormat { kGuess, kCsv, kJson };

enum class RowKind {
  kContact,  // record() holds the contact
  kRefused,  // reason() says why the row is no contact; the next row follows
  kBroken,   // the text cannot be read on from here (reason() says why); nothing follows
  kFailed,   // the file could not be read (reason() says why); nothing follows
  kEnd,      // no more rows
};

class ImportReader {
 public:
  // Reads from handle, open for reading at the start of the text; kGuess takes JSON when
  // the text starts with '{' or '[' (after spaces and a UTF-8 byte order mark).
  ImportReader(platform::Handle handle, ImportFormat format, char delimiter);

  RowKind Next();
  // The line on which the row starts.
  int line() const { return line_; }
  const std::string& reason() const { return reason_; }
  const ContactRecord& record() const { return record_; }

 private:
  using Members = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // The text, through a buffer: the byte ahead bytes past the position, or -1 past the
  // end of the text (or after a read failure, which failed() tells).
  int Peek(size_t ahead = 0);
  void Skip(size_t count = 1);
  bool Fill(size_t wanted);
  bool AtLineEnd() { return Peek() == '\n' || Peek() == '\r'; }
  // Steps over one line end (CRLF, LF or CR).
  void SkipLineEnd();

  void Start();
  RowKind NextCsv();
  RowKind NextJson();
  // One CSV row into values_; false with reason_ when its quoting is broken.
  bool CsvRow();
  // The JSON of one flat object into members; false with reason_ when it is not one.
  bool JsonObject(Members* members);
  bool JsonString(std::string* out);
  bool JsonHex4(uint32_t* value);
  void JsonSpace();
  bool JsonTake(char c);
  bool Wrong(const std::string& what);
  // The values of members by field into fields_; false with reason_ for an unknown or
  // repeated name.
  bool FieldsOf(const Members& members);
  // The row of fields_ as a contact, or refused.
  RowKind Checked();
  RowKind Read(RowKind kind);

  platform::Handle handle_;
  ImportFormat format_;
  char delimiter_;
  std::string buffer_;
  size_t at_ = 0;
  bool ended_ = false;
  std::string failure_;  // why the file could not be read
  bool started_ = false;
  bool array_ = false;  // JSON in one array
  bool first_ = true;   // no object of the array read yet
  bool done_ = false;
  int text_line_ = 1;  // line of the position
  int line_ = 0;       // line of the row returned
  std::string reason_;
  std::vector<std::string> values_;  // of a CSV row (the first kMaxValues)
  size_t value_count_ = 0;           // the values of the row
  bool too_long_ = false;            // a value of the row was cut at kMaxValue
  std::vector<size_t> columns_;      // the field of each CSV column
  Members members_;
  std::vector<std::optional<std::string>> fields_;
  ContactRecord record_;
};

}  // namespace dorvik::tool
