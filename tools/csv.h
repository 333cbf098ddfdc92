// CSV as spreadsheets write it: values separated by commas, rows by line ends (CRLF or
// LF), a value in double quotes may hold commas, line ends and doubled quotes. A UTF-8
// byte order mark at the start is skipped, and so are empty lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorvik {

struct CsvRow {
  int line = 0;  // line of the file on which the row starts
  std::vector<std::string> values;
};

// Splits text into rows; false with *error (naming the line) on a broken quoted value.
bool ParseCsv(std::string_view text, std::vector<CsvRow>* rows, std::string* error);

// One value for a CSV row: quoted when it holds a comma, a quote or a line end.
std::string CsvValue(std::string_view value);

}  // namespace dorvik
