/*
 * Turns an open file into checked contact rows, one per call to Next. Peek, Skip and Fill give a
 * byte cursor over buffer_, which is refilled from the handle and compacted as bytes are used.
 * Start runs once before the first row: it skips a UTF-8 byte order mark and settles kGuess to CSV
 * or JSON. NextCsv (whose first row is the header that fixes columns_) or NextJson fills fields_
 * by table field, and Checked turns fields_ into record_. Read then turns a read failure into
 * kFailed and makes every later call return kEnd.
 */
#include "tools/dorvik/import_reader.h"

#include <cctype>
#include <string_view>

#include "platform/stop_signals.h"
#include "tools/cp437.h"
#include "tools/dorvik/dorvik_support.h"
#include "tools/dorvik/dorvik_table.h"

namespace dorvik::tool {
namespace {

// A column name as a message shows it: one that is no text a contact could hold (a file
// that is no CSV, a spreadsheet given by mistake) with its bytes as \xHH, and a long one
// cut.
std::string ShownName(const std::string& name) {
  // A cut that would land inside a UTF-8 character moves back over continuation bytes (10xxxxxx):
  // if byte 39 starts a two-byte character, byte 40 continues it, so the cut becomes 39.
  constexpr size_t kLongest = 40;
  std::string bytes;
  std::string problem;
  // Only the success of the conversion matters here; bytes and problem are thrown away.
  std::string shown = Utf8ToCp437(name, &bytes, &problem) ? name : Escaped(name);
  if (shown.size() > kLongest) {
    size_t cut = kLongest;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown = shown.substr(0, cut) + "...";
  }
  return shown;
}

// Each read asks for this many bytes, appended after the unread bytes left in the buffer.
constexpr size_t kPiece = 1 << 16;
// The longest value a row keeps: far more than any field takes (a tail of 2640 bytes is
// 5280 hexadecimal digits), little enough that a file without line ends (a binary file
// given by mistake) cannot fill the memory. A longer value is refused as too long.
constexpr size_t kMaxValue = 1 << 16;
// The most values a row keeps (the record has 25 fields); more are counted only.
constexpr size_t kMaxValues = 256;

// Encodes a code point in one to four UTF-8 bytes; 0xE9 gives 0xC3 0xA9. Callers pass at most
// 0x10FFFF and no surrogate.
void PutUtf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | c >> 6);
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | c >> 12);
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | c >> 18);
    *out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    *out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

ImportReader::ImportReader(platform::Handle handle, ImportFormat format, char delimiter)
    : handle_(handle), format_(format), delimiter_(delimiter), record_(kMergerRecordSize) {}

// Before each read, the consumed bytes are erased, so the buffer holds only unread bytes plus the
// piece being read.
bool ImportReader::Fill(size_t wanted) {
  while (!ended_ && buffer_.size() - at_ < wanted) {
    if (at_ > 0) {
      buffer_.erase(0, at_);
      at_ = 0;
    }
    // The buffer is grown by a whole piece for the read, then cut back to what actually came.
    const size_t had = buffer_.size();
    buffer_.resize(had + kPiece);
    uint32_t got = 0;
    bool interrupted = false;
    // What a pipe or a terminal has is taken as it comes: rows typed or sent slowly are
    // imported as they arrive, and a stop signal (Ctrl-C) ends the wait for more. Rows
    // are read between two contacts, where a stop closes the database properly.
    const uint16_t code =
        platform::Os().ReadSome(handle_, buffer_.data() + had, kPiece, &got, &interrupted);
    buffer_.resize(had + got);
    // An interrupted wait reads nothing; if StopIfSignalled returns, the read is tried again.
    if (interrupted) {
      platform::StopIfSignalled();
      continue;
    }
    // A failure ends the text like an end of file, so the parsers see -1 and stop; Read then
    // reports the failure.
    if (code != platform::kDosOk) {
      failure_ = platform::DosCodeText(code);
      ended_ = true;
    } else if (got == 0) {
      ended_ = true;
    }
  }
  return buffer_.size() - at_ >= wanted;
}

int ImportReader::Peek(size_t ahead) {
  // Peek(ahead) needs ahead + 1 unread bytes, so Peek(2) fills until 3 are there.
  if (at_ + ahead >= buffer_.size() && !Fill(ahead + 1)) return -1;
  return static_cast<unsigned char>(buffer_[at_ + ahead]);
}

void ImportReader::Skip(size_t count) {
  // Clamped so a Skip at the end of the text leaves at_ on the end, where Peek keeps giving -1.
  at_ += count;
  if (at_ > buffer_.size()) at_ = buffer_.size();
}

void ImportReader::SkipLineEnd() {
  // CRLF is stepped over as one line end and counted once.
  if (Peek() == '\r' && Peek(1) == '\n') Skip();
  Skip();
  ++text_line_;
}

void ImportReader::Start() {
  started_ = true;
  // The mark is dropped before the guess, so a marked JSON file still starts with '{' or '['.
  if (Peek() == 0xEF && Peek(1) == 0xBB && Peek(2) == 0xBF) Skip(3);
  if (format_ == ImportFormat::kGuess) {
    size_t ahead = 0;
    // Spaces and line ends are only looked past here; the position stays where it is.
    while (Peek(ahead) == ' ' || Peek(ahead) == '\t' || Peek(ahead) == '\r' ||
           Peek(ahead) == '\n') {
      ++ahead;
    }
    // Anything else, an empty text too, is read as CSV.
    format_ = Peek(ahead) == '{' || Peek(ahead) == '[' ? ImportFormat::kJson : ImportFormat::kCsv;
  }
}

RowKind ImportReader::Read(RowKind kind) {
  // A failed read takes precedence over the row kind, which was made from a text cut short.
  if (!failure_.empty()) {
    reason_ = "cannot be read: " + failure_;
    done_ = true;
    return RowKind::kFailed;
  }
  // kContact and kRefused leave the reader going, so the next call reads on.
  if (kind == RowKind::kBroken || kind == RowKind::kEnd) done_ = true;
  return kind;
}

RowKind ImportReader::Next() {
  // Once a row is broken or the text has ended or failed, every later call returns kEnd.
  if (done_) return RowKind::kEnd;
  if (!started_) Start();
  return Read(format_ == ImportFormat::kJson ? NextJson() : NextCsv());
}

// --- CSV

bool ImportReader::CsvRow() {
  values_.clear();
  too_long_ = false;
  value_count_ = 0;
  std::string value;
  // Bytes past kMaxValue are dropped but still consumed, so the row is read to its end and the
  // next row starts right.
  auto keep = [&](int c) {
    if (value.size() < kMaxValue) {
      value += static_cast<char>(c);
    } else {
      too_long_ = true;
    }
  };
  while (true) {
    value.clear();
    if (Peek() == '"') {
      // Kept for the message, because line breaks inside the quotes move text_line_ on.
      const int start_line = text_line_;
      Skip();
      while (true) {
        const int c = Peek();
        if (c < 0) {
          reason_ = "a quoted value that begins on line " + std::to_string(start_line) +
                    " has no closing quote";
          return false;
        }
        Skip();
        // A doubled quote "" keeps one quote; a single quote ends the value and is not kept.
        if (c == '"') {
          if (Peek() != '"') break;
          Skip();
        } else if (c == '\n' || (c == '\r' && Peek() != '\n')) {
          ++text_line_;
        }
        keep(c);
      }
      // Only a delimiter, a line end or the end of the text may follow the closing quote: "ab"c is
      // broken.
      if (Peek() >= 0 && Peek() != delimiter_ && !AtLineEnd()) {
        reason_ = "characters after the closing quote of a value";
        return false;
      }
    } else {
      while (Peek() >= 0 && Peek() != delimiter_ && !AtLineEnd()) {
        keep(Peek());
        Skip();
      }
    }
    // Values past kMaxValues are counted but not kept, so the messages give the true count.
    if (value_count_++ < kMaxValues) values_.push_back(value);
    if (Peek() == delimiter_) {
      Skip();
      continue;
    }
    break;
  }
  // The line end is consumed so the next row starts at its first byte.
  if (Peek() >= 0) SkipLineEnd();
  return true;
}

// Blank lines before a row are skipped, and line_ takes the line on which the row starts.
RowKind ImportReader::NextCsv() {
  while (AtLineEnd()) SkipLineEnd();  // empty lines
  if (Peek() < 0) return RowKind::kEnd;
  line_ = text_line_;
  if (!CsvRow()) return RowKind::kBroken;
  // columns_ is empty only until the header is accepted, since CsvRow always yields at least one
  // value.
  if (columns_.empty()) {
    // The header: every name a field of the record, none twice.
    Members members;
    for (const std::string& name : values_) members.emplace_back(name, std::nullopt);
    if (too_long_) {
      reason_ = "a column name of more than 65536 bytes in the header";
      return RowKind::kBroken;
    }
    if (value_count_ > kMaxValues) {
      reason_ = std::to_string(value_count_) + " columns in the header, more than the " +
                std::to_string(TableFields().size()) + " fields";
      return RowKind::kBroken;
    }
    if (!FieldsOf(members)) {
      reason_ += " in the header";
      return RowKind::kBroken;
    }
    // FieldsOf accepted every name, so each FieldIndex here has a value.
    for (const std::string& name : values_) columns_.push_back(*FieldIndex(name));
    // The header is no row: the first data row is read at once, or kEnd if the file has only the
    // header.
    return NextCsv();
  }
  // A wrong count is only refused, since the row ended cleanly and the next one can be read.
  if (value_count_ != columns_.size()) {
    reason_ = std::to_string(value_count_) + " values where the header has " +
              std::to_string(columns_.size());
    return RowKind::kRefused;
  }
  // Fields with no column in the header stay empty.
  fields_.assign(TableFields().size(), std::nullopt);
  for (size_t c = 0; c < columns_.size(); ++c) fields_[columns_[c]] = std::move(values_[c]);
  return Checked();
}

// --- JSON

void ImportReader::JsonSpace() {
  // Counts each LF it passes so line_ stays right for JSON, and stops at -1.
  while (true) {
    const int c = Peek();
    if (c == '\n') {
      ++text_line_;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      return;
    }
    Skip();
  }
}

bool ImportReader::JsonTake(char c) {
  JsonSpace();
  // The cast makes bytes of 0x80 and above compare as Peek returns them.
  if (Peek() != static_cast<unsigned char>(c)) return false;
  Skip();
  return true;
}

// Returns false so a caller can return Wrong(...) in one step.
bool ImportReader::Wrong(const std::string& what) {
  reason_ = "not JSON: " + what;
  return false;
}

// Reads exactly four hex digits, most significant first: "00e9" gives 0xE9.
bool ImportReader::JsonHex4(uint32_t* value) {
  *value = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = Peek();
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return false;
    Skip();
    *value = *value * 16 + static_cast<uint32_t>(digit);
  }
  return true;
}

bool ImportReader::JsonString(std::string* out) {
  out->clear();
  if (!JsonTake('"')) return Wrong("a string '\"' was expected");
  while (true) {
    const int c = Peek();
    // A raw line break ends the string as broken, so a bad JSON line cannot run into the next.
    if (c < 0 || c == '\n') return Wrong("a string does not end");
    Skip();
    // The limit is checked before each byte, the closing quote too.
    if (out->size() >= kMaxValue) return Wrong("a string of more than 65536 bytes");
    if (c == '"') return true;
    if (c != '\\') {
      *out += static_cast<char>(c);
      continue;
    }
    const int e = Peek();
    if (e < 0) return Wrong("a string does not end");
    Skip();
    switch (e) {
      case '"':
      case '\\':
      case '/':
        *out += static_cast<char>(e);
        break;
      case 'b':
        *out += '\b';
        break;
      case 'f':
        *out += '\f';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      case 't':
        *out += '\t';
        break;
      case 'u': {
        uint32_t c1 = 0;
        if (!JsonHex4(&c1)) return Wrong("\\u wants four hexadecimal digits");
        if (c1 >= 0xD800 && c1 < 0xDC00) {
          uint32_t c2 = 0;
          if (Peek() != '\\' || Peek(1) != 'u') return Wrong("a lone surrogate in \\u");
          Skip(2);
          if (!JsonHex4(&c2) || c2 < 0xDC00 || c2 >= 0xE000) {
            return Wrong("a lone surrogate in \\u");
          }
          c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
        } else if (c1 >= 0xDC00 && c1 < 0xE000) {
          return Wrong("a lone surrogate in \\u");
        }
        PutUtf8(c1, out);
        break;
      }
      default:
        return Wrong(std::string("an unknown escape \\") + static_cast<char>(e));
    }
  }
}

bool ImportReader::JsonObject(Members* members) {
  members->clear();
  if (!JsonTake('{')) return Wrong("an object '{' was expected");
  if (JsonTake('}')) return true;
  while (true) {
    std::string name;
    if (!JsonString(&name)) return false;
    if (!JsonTake(':')) return Wrong("':' was expected after \"" + name + "\"");
    JsonSpace();
    std::optional<std::string> value;
    // A value is a string, null (the field stays empty, as if not given) or a run of number
    // characters kept as text.
    if (Peek() == '"') {
      std::string text;
      if (!JsonString(&text)) return false;
      value = std::move(text);
    } else if (Peek() == 'n' && Peek(1) == 'u' && Peek(2) == 'l' && Peek(3) == 'l') {
      Skip(4);
    } else {
      std::string number;
      // Digits, signs, points and exponents are collected as they come; the number is not checked
      // here.
      for (int c = Peek();
           c >= 0 && (std::isdigit(c) || std::string_view("+-.eE").find(static_cast<char>(c)) !=
                                             std::string_view::npos);
           c = Peek()) {
        if (number.size() >= 64) return Wrong("a number of more than 64 characters");
        number += static_cast<char>(c);
        Skip();
      }
      if (number.empty()) return Wrong("the value of \"" + name + "\" is not a string or a number");
      value = std::move(number);
    }
    // At most kMaxValues members are kept.
    if (members->size() >= kMaxValues) return Wrong("an object of more than 256 members");
    members->emplace_back(std::move(name), std::move(value));
    if (JsonTake('}')) return true;
    if (!JsonTake(',')) return Wrong("',' or '}' was expected");
  }
}

RowKind ImportReader::NextJson() {
  // Only the first call looks for '['; without it the objects follow one another, one per line.
  if (first_ && JsonTake('[')) array_ = true;
  if (array_) {
    if (JsonTake(']')) {
      JsonSpace();
      if (Peek() < 0) return RowKind::kEnd;
      line_ = text_line_;
      reason_ = "not JSON: text after the array";
      return RowKind::kBroken;
    }
    // Every object of the array after the first must be preceded by a comma.
    if (!first_ && !JsonTake(',')) {
      line_ = text_line_;
      reason_ = "not JSON: ',' or ']' was expected";
      return RowKind::kBroken;
    }
  }
  first_ = false;
  JsonSpace();
  line_ = text_line_;
  if (Peek() < 0) {
    if (!array_) return RowKind::kEnd;
    reason_ = "not JSON: the array does not end";
    return RowKind::kBroken;
  }
  // Inside an array the place of the next object is unknown after an error, so nothing more is
  // read.
  if (!JsonObject(&members_)) {
    if (array_) return RowKind::kBroken;
    // JSON lines: the broken object is refused, the next line is read.
    while (Peek() >= 0 && Peek() != '\n') Skip();
    return RowKind::kRefused;
  }
  // An unknown or repeated name refuses this row only.
  if (!FieldsOf(members_)) return RowKind::kRefused;
  return Checked();
}

// --- Rows as contacts

bool ImportReader::FieldsOf(const Members& members) {
  // fields_ has one slot per table field, in the order of TableFields.
  fields_.assign(TableFields().size(), std::nullopt);
  std::vector<bool> seen(TableFields().size(), false);
  for (const auto& [name, value] : members) {
    auto index = FieldIndex(name);
    if (!index) {
      reason_ = "unknown column '" + ShownName(name) + "'";
      return false;
    }
    if (seen[*index]) {
      reason_ = "the column " + name + " is given twice";
      return false;
    }
    seen[*index] = true;
    // A null value stays empty here, as does a field not named at all.
    fields_[*index] = value;
  }
  return true;
}

RowKind ImportReader::Checked() {
  // Only CSV rows set too_long_; a long JSON string has already been refused.
  if (too_long_) {
    reason_ = "a value of more than 65536 bytes";
    return RowKind::kRefused;
  }
  // RecordFromValues fills record_ for the row, or reason_ when it refuses it.
  return RecordFromValues(fields_, &record_, &reason_) ? RowKind::kContact : RowKind::kRefused;
}

}  // namespace dorvik::tool
