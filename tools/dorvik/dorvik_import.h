// The check of an import's text, row by row, before anything is written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dorvik::tool {

enum class ImportFormat { kGuess, kCsv, kJson };

// A row that is a contact: its line and the stored record (377 + TailLength bytes).
struct ImportRow {
  int line;
  std::vector<uint8_t> stored;
};
// A row that is not: its line (0 when the reason names it) and why.
struct ImportRefusal {
  int line;
  std::string reason;
};
struct ImportCheck {
  std::vector<ImportRow> rows;
  std::vector<ImportRefusal> refused;
};

// Reads CSV (a header of field names, then one contact per row) or JSON (one object per
// line, or one array of objects); kGuess takes JSON when the text starts with '{' or '['.
ImportCheck CheckImportText(const std::string& text, ImportFormat format);

}  // namespace dorvik::tool
