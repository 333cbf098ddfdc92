/*
 * Parses and writes CSV text. ParseCsv makes one pass with an index i and a line counter that it
 * shares with two lambdas, and produces one CsvRow per non-empty line. CsvValue quotes a value
 * only when it would otherwise split, so its output parses back to the same value.
 */
#include "tools/csv.h"

namespace dorvik {

bool ParseCsv(std::string_view text, std::vector<CsvRow>* rows, std::string* error) {
  rows->clear();
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  size_t i = 0;
  int line = 1;
  auto at_line_end = [&](size_t k) {
    return k < text.size() && (text[k] == '\n' || text[k] == '\r');
  };
  // Steps over one line end (CRLF, LF or CR) at i.
  auto skip_line_end = [&] {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    ++i;
    ++line;
  };
  while (i < text.size()) {
    if (at_line_end(i)) {  // an empty line
      skip_line_end();
      continue;
    }
    CsvRow row;
    row.line = line;
    while (true) {
      std::string value;
      if (i < text.size() && text[i] == '"') {
        // An unclosed quote is reported at the line where the quote opened, not where the text
        // ends.
        int start_line = line;
        ++i;
        while (true) {
          if (i >= text.size()) {
            *error = "line " + std::to_string(start_line) + ": a quoted value has no closing quote";
            return false;
          }
          char c = text[i];
          if (c == '"') {
            if (i + 1 < text.size() && text[i + 1] == '"') {
              value += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          // Line ends inside a quoted value still count, a CR only when no LF follows, so a CRLF
          // counts once and later rows keep their file line.
          if (c == '\n' || (c == '\r' && !(i + 1 < text.size() && text[i + 1] == '\n'))) ++line;
          value += c;
          ++i;
        }
        if (i < text.size() && text[i] != ',' && !at_line_end(i)) {
          *error =
              "line " + std::to_string(line) + ": characters after the closing quote of a value";
          return false;
        }
      } else {
        while (i < text.size() && text[i] != ',' && !at_line_end(i)) value += text[i++];
      }
      row.values.push_back(std::move(value));
      // A comma followed by a line end still adds an empty value: a line ending in ",," after one
      // value gives three values, two of them empty.
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
    // The last row may end where the text ends, with no line end to step over.
    if (i < text.size()) skip_line_end();
    rows->push_back(std::move(row));
  }
  return true;
}

std::string CsvValue(std::string_view value) {
  // Spaces alone never cause quoting; the parser keeps them in a bare value.
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace dorvik
