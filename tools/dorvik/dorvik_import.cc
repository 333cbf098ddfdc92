// dorvik import: contacts from CSV (the export's header names, any order) or JSON (lines,
// or one array), each added with every key through the contact layer, as the converter
// adds them. Every row is checked before anything is written; a row that cannot be a
// contact is reported with its line and left out, and the exit code tells that some were.
#include "tools/dorvik/dorvik_import.h"

#include <string>
#include <vector>

#include "apps/common/console.h"
#include "apps/common/database_guard.h"
#include "apps/common/repair_report.h"
#include "contacts/contact_database.h"
#include "contacts/database_identity.h"
#include "engine/base/status.h"
#include "engine/shared/shared_store.h"
#include "engine/store/store.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"
#include "platform/stop_signals.h"
#include "tools/csv.h"
#include "tools/dorvik/dorvik_commands.h"
#include "tools/dorvik/dorvik_table.h"

namespace dorvik::tool {
namespace {

bool ReadWhole(const std::string& name, std::string* text, uint16_t* code) {
  platform::Handle handle = platform::kNoHandle;
  *code = platform::Os().OpenReadOnly(name, &handle);
  if (*code != platform::kDosOk) return false;
  text->clear();
  std::vector<char> buffer(1 << 16);
  while (true) {
    uint32_t got = 0;
    *code = platform::Os().Read(handle, buffer.data(), static_cast<uint32_t>(buffer.size()), &got);
    if (*code != platform::kDosOk || got == 0) break;
    text->append(buffer.data(), got);
  }
  uint16_t close_code = platform::Os().Close(handle);
  if (*code == platform::kDosOk) *code = close_code;
  return *code == platform::kDosOk;
}

// A reader of the JSON the export writes: objects whose values are strings, numbers or
// null, one per line or inside one array. Lines are counted for the messages.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  int line() const { return line_; }
  bool AtEnd() {
    SkipSpace();
    return at_ >= text_.size();
  }
  bool Take(char c) {
    SkipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  // Steps over the rest of the line (after a broken object of JSON lines).
  void SkipLine() {
    while (at_ < text_.size() && text_[at_] != '\n') ++at_;
  }

  // One flat object; false with *problem when it is not one.
  bool Object(std::vector<std::pair<std::string, std::optional<std::string>>>* members,
              std::string* problem) {
    members->clear();
    if (!Take('{')) return Wrong("an object '{' was expected", problem);
    if (Take('}')) return true;
    while (true) {
      std::string name;
      if (!String(&name, problem)) return false;
      if (!Take(':')) return Wrong("':' was expected after \"" + name + "\"", problem);
      SkipSpace();
      std::optional<std::string> value;
      if (at_ < text_.size() && text_[at_] == '"') {
        std::string text;
        if (!String(&text, problem)) return false;
        value = text;
      } else if (text_.compare(at_, 4, "null") == 0) {
        at_ += 4;
      } else {
        size_t start = at_;
        while (at_ < text_.size() &&
               (std::isdigit(static_cast<unsigned char>(text_[at_])) ||
                std::string_view("+-.eE").find(text_[at_]) != std::string_view::npos)) {
          ++at_;
        }
        if (at_ == start)
          return Wrong("the value of \"" + name + "\" is not a string or a number", problem);
        value = std::string(text_.substr(start, at_ - start));
      }
      members->emplace_back(name, value);
      if (Take('}')) return true;
      if (!Take(',')) return Wrong("',' or '}' was expected", problem);
    }
  }

 private:
  void SkipSpace() {
    while (at_ < text_.size() &&
           std::string_view(" \t\r\n").find(text_[at_]) != std::string_view::npos) {
      if (text_[at_] == '\n') ++line_;
      ++at_;
    }
  }
  static bool Wrong(const std::string& what, std::string* problem) {
    *problem = "not JSON: " + what;
    return false;
  }
  static void PutUtf8(uint32_t c, std::string* out) {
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
  bool Hex4(uint32_t* value) {
    if (at_ + 4 > text_.size()) return false;
    *value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[at_++];
      int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                              : -1;
      if (digit < 0) return false;
      *value = *value * 16 + static_cast<uint32_t>(digit);
    }
    return true;
  }
  bool String(std::string* out, std::string* problem) {
    out->clear();
    if (!Take('"')) return Wrong("a string '\"' was expected", problem);
    while (true) {
      if (at_ >= text_.size() || text_[at_] == '\n') return Wrong("a string does not end", problem);
      char c = text_[at_++];
      if (c == '"') return true;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (at_ >= text_.size()) return Wrong("a string does not end", problem);
      char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *out += e;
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
          if (!Hex4(&c1)) return Wrong("\\u wants four hexadecimal digits", problem);
          if (c1 >= 0xD800 && c1 < 0xDC00) {
            uint32_t c2 = 0;
            if (text_.compare(at_, 2, "\\u") != 0 || (at_ += 2, !Hex4(&c2)) || c2 < 0xDC00 ||
                c2 >= 0xE000) {
              return Wrong("a lone surrogate in \\u", problem);
            }
            c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
          } else if (c1 >= 0xDC00 && c1 < 0xE000) {
            return Wrong("a lone surrogate in \\u", problem);
          }
          PutUtf8(c1, out);
          break;
        }
        default:
          return Wrong(std::string("an unknown escape \\") + e, problem);
      }
    }
  }

  std::string_view text_;
  size_t at_ = 0;
  int line_ = 1;
};

// The values of a row by field; false with *problem for a name no field has, or one
// named twice.
bool ValuesOf(const std::vector<std::pair<std::string, std::optional<std::string>>>& members,
              std::vector<std::optional<std::string>>* values, std::string* problem) {
  values->assign(TableFields().size(), std::nullopt);
  std::vector<bool> seen(TableFields().size(), false);
  for (const auto& [name, value] : members) {
    auto index = FieldIndex(name);
    if (!index) {
      *problem = "unknown column '" + name + "'";
      return false;
    }
    if (seen[*index]) {
      *problem = "the column " + name + " is given twice";
      return false;
    }
    seen[*index] = true;
    (*values)[*index] = value;
  }
  return true;
}

}  // namespace

ImportCheck CheckImportText(const std::string& text, ImportFormat format) {
  ImportCheck check;
  auto add = [&](int line, const std::vector<std::optional<std::string>>& values) {
    ContactRecord record(kMergerRecordSize);
    std::string problem;
    if (RecordFromValues(values, &record, &problem)) {
      std::span<const uint8_t> stored = record.Stored();
      check.rows.push_back({line, std::vector<uint8_t>(stored.begin(), stored.end())});
    } else {
      check.refused.push_back({line, problem});
    }
  };
  if (format == ImportFormat::kGuess) {
    size_t first = text.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
    format = first != std::string::npos && (text[first] == '{' || text[first] == '[')
                 ? ImportFormat::kJson
                 : ImportFormat::kCsv;
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> members;
  std::vector<std::optional<std::string>> values;
  std::string problem;
  if (format == ImportFormat::kJson) {
    JsonReader json(text);
    const bool array = json.Take('[');
    bool first = true;
    while (true) {
      if (array && json.Take(']')) {
        if (!json.AtEnd()) check.refused.push_back({json.line(), "not JSON: text after the array"});
        break;
      }
      if (!array && json.AtEnd()) break;
      if (array && !first && !json.Take(',')) {
        check.refused.push_back({json.line(),
                                 "not JSON: ',' or ']' was expected; the rest of "
                                 "the file is left out"});
        break;
      }
      first = false;
      if (json.AtEnd()) {
        check.refused.push_back({json.line(), "not JSON: the array does not end"});
        break;
      }
      const int line = json.line();
      if (!json.Object(&members, &problem)) {
        if (array) {
          check.refused.push_back({line, problem + "; the rest of the file is left out"});
          break;
        }
        check.refused.push_back({line, problem});
        json.SkipLine();
        continue;
      }
      if (!ValuesOf(members, &values, &problem)) {
        check.refused.push_back({line, problem});
        continue;
      }
      add(line, values);
    }
    return check;
  }
  std::vector<CsvRow> rows;
  if (!ParseCsv(text, &rows, &problem)) {
    // The line is in the parser's message; nothing of the file is taken.
    check.refused.push_back({0, problem + "; nothing of the file is taken"});
    return check;
  }
  if (rows.empty()) return check;
  members.clear();
  for (const std::string& name : rows[0].values) members.emplace_back(name, std::nullopt);
  if (!ValuesOf(members, &values, &problem)) {
    check.refused.push_back(
        {rows[0].line, problem + " in the header; nothing of the file is taken"});
    return check;
  }
  std::vector<size_t> columns;
  for (const std::string& name : rows[0].values) columns.push_back(*FieldIndex(name));
  for (size_t r = 1; r < rows.size(); ++r) {
    const CsvRow& row = rows[r];
    if (row.values.size() != columns.size()) {
      check.refused.push_back({row.line, std::to_string(row.values.size()) +
                                             " values where the header has " +
                                             std::to_string(columns.size())});
      continue;
    }
    values.assign(TableFields().size(), std::nullopt);
    for (size_t c = 0; c < columns.size(); ++c) values[columns[c]] = row.values[c];
    add(row.line, values);
  }
  return check;
}

namespace {

void Say(std::string_view text, bool /*is_error*/) {
  Error(std::string(text));
}

void RepairProgress(uint16_t key_number, int32_t records_read, int32_t keys_written,
                    const uint8_t* /*record*/, uint16_t /*length*/) {
  if (records_read % 1000 != 0) return;
  ShowProgress("rebuilding: key " + std::to_string(key_number) + ", " +
               std::to_string(records_read) + " records read, " + std::to_string(keys_written) +
               " keys written");
}

void Halt(uint8_t code) {
  EndProgress();
  Error(code == 6 ? "too many open files" : "not enough memory for the page pool");
  platform::HaltProgram(kDorvikTrouble);
}

}  // namespace

int RunImport(const CommandLine& line) {
  if (line.operands.size() != 1) {
    Error("import wants a database and a file: dorvik import DATABASE FILE");
    return kDorvikTrouble;
  }
  const std::string& file = line.operands[0];
  ImportFormat format = ImportFormat::kGuess;
  if (auto found = line.values.find("--format"); found != line.values.end()) {
    if (found->second == "csv") {
      format = ImportFormat::kCsv;
    } else if (found->second == "json" || found->second == "jsonl" ||
               found->second == "json-lines") {
      format = ImportFormat::kJson;
    } else {
      Error("unknown format '" + found->second + "' (csv, json or jsonl)");
      return kDorvikTrouble;
    }
  }
  const bool dry_run = line.flags.count("--dry-run") != 0;
  platform::InstallStopSignals();

  // The target is looked at before anything else: what is not a contact database is never
  // written, and neither is the file read from.
  std::string database = line.database;
  const DatabaseIdentity id = IdentifyContactDatabase(database);
  if (id.kind == DatabaseIdentity::Kind::kNotContactDatabase) {
    Error(id.data_file + " is not a contact database: " + id.reason + "; nothing was changed");
    return kDorvikTrouble;
  }
  if (!KeptApartFromSources("dorvik", database, {file})) return kDorvikTrouble;
  if (!ContactNameUsable(database)) {
    Error(database + ": not a database name (its last part is empty or starts with a dot)");
    return kDorvikTrouble;
  }

  std::string text;
  uint16_t code = 0;
  if (!ReadWhole(file, &text, &code)) {
    Error("cannot read " + file + ": " + platform::DosCodeText(code));
    return kDorvikTrouble;
  }
  const ImportCheck check = CheckImportText(text, format);
  for (const ImportRefusal& refused : check.refused) {
    std::string where = file;
    if (refused.line > 0) {
      where += ':';
      where += std::to_string(refused.line);
    }
    Error(where + ": " + refused.reason);
  }
  const std::string refused_text =
      check.refused.empty() ? "" : "; " + std::to_string(check.refused.size()) + " refused";
  const int done_code = check.refused.empty() ? kDorvikDone : kDorvikProblems;
  if (dry_run) {
    Error(std::to_string(check.rows.size()) + " contacts would be imported" + refused_text +
          " (a dry run: nothing was written)");
    return done_code;
  }

  if (check.rows.empty() && !check.refused.empty()) {
    Error("no contact to import; nothing was changed");
    return done_code;
  }
  if (!PrepareDatabaseForWriting("dorvik", database)) {
    ReportFailedRepair("dorvik", database);
    return kDorvikTrouble;
  }
  const ContactCallbacks callbacks{ConfirmYes, Say, RepairProgress, Halt};
  // Save mode: each contact and its keys are one journal transaction, so that whenever
  // the import stops, the database holds whole contacts only.
  if (!OpenContactDatabase(database, true, callbacks)) {
    EndProgress();
    const SavedStatus status;
    if (!ReportFailedRepair("dorvik", database)) {
      status.Restore();
      Error(line.database + ": cannot be opened for writing: " + EngineErrorText());
    }
    return kDorvikTrouble;
  }
  EndProgress();
  LockAllStores();
  ContactRecord record(kMergerRecordSize);
  size_t added = 0;
  const std::string of_all = " of " + std::to_string(check.rows.size()) + " contacts";
  for (const ImportRow& row : check.rows) {
    // Between two contacts: a stop signal ends the import here, through the exit chain,
    // which closes the database properly.
    platform::StopIfSignalled();
    if (added % 256 == 0) FlushAllStores();
    if (added % kProgressEvery == 0) ShowProgress("import: " + std::to_string(added) + of_all);
    std::copy(row.stored.begin(), row.stored.end(), record.bytes().begin());
    DataReference reference = 0;
    if (int16_t error = AddContact(record, &reference, WaitBeforeRetry); error != 0) {
      EndProgress();
      Error(file + ":" + std::to_string(row.line) +
            ": the contact could not be added: " + EngineErrorText(error, LastDosError) + "; " +
            std::to_string(added) + " contacts were added before it");
      return kDorvikTrouble;  // the exit chain closes the database
    }
    ++added;
  }
  EndProgress();
  UnlockAllStores();
  if (!CloseContactDatabase()) {
    Error(database + ": not closed: " + EngineErrorText());
    return kDorvikTrouble;
  }
  Error(std::to_string(added) + " contacts imported into " + database + refused_text);
  return done_code;
}

}  // namespace dorvik::tool
