#include "tools/dorvik/dorvik_output.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <csignal>
#include <map>
#include <set>

#include "engine/base/status.h"
#include "engine/files/files.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"
#include "platform/replacing_file.h"
#include "tools/dorvik/dorvik.h"
#include "tools/dorvik/dorvik_table.h"

namespace dorvik::tool {
namespace {

std::vector<std::string> SplitAtCommas(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string FieldList() {
  std::string list;
  for (const TableField& field : TableFields()) {
    if (!list.empty()) list += ',';
    list += field.name;
  }
  return list;
}

// A column name a user gave: printable, no quote or delimiter trouble for the formats.
bool UsableName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// Where the lines of a CSV or JSON output go: standard output, or the file named with
// -o, which is replaced only once every line was written, forced and closed.
class LineOutput {
 public:
  // False after a message when the file cannot be written.
  bool Open(const std::optional<std::string>& name) {
    if (!name) return true;
    to_file_ = true;
    if (file_.Open(*name)) return true;
    Error(file_.error() + "; nothing was exported");
    return false;
  }
  bool Line(const std::string& text) {
    if (!to_file_) {
      Out(text);
      return true;
    }
    return file_.Write(text + "\n") || Failed();
  }
  bool Finish() { return !to_file_ || file_.Commit() || Failed(); }

 private:
  // A file that is a pipe whose reader went away (-o /dev/stdout | head) ends the program
  // quietly, as standard output does; any other failure is reported.
  bool Failed() {
    if (file_.reader_gone()) platform::HaltBySignal(SIGPIPE);
    Error(file_.error() + "; the export was not written");
    return false;
  }

  bool to_file_ = false;
  platform::ReplacingFile file_;
};

class TextSink : public RowSink {
 public:
  explicit TextSink(const OutputOptions& options) : options_(options) {}

  bool Open() {
    if (!out_.Open(options_.output)) return false;
    if (options_.format == OutputFormat::kCsv && options_.header) {
      std::string header;
      for (size_t i = 0; i < options_.names.size(); ++i) {
        if (i > 0) header += options_.delimiter;
        header += CsvText(options_.names[i]);
      }
      return out_.Line(header);
    }
    if (options_.format == OutputFormat::kJson) return out_.Line("[");
    return true;
  }

  bool Row(DataReference /*reference*/, const std::vector<uint8_t>& record) override {
    const std::vector<TableField>& fields = TableFields();
    std::string line;
    bool number = false;
    if (options_.format == OutputFormat::kCsv) {
      for (size_t i = 0; i < options_.columns.size(); ++i) {
        if (i > 0) line += options_.delimiter;
        line += CsvText(FieldText(fields[options_.columns[i]], record, &number));
      }
      return out_.Line(line);
    }
    line = "{";
    for (size_t i = 0; i < options_.columns.size(); ++i) {
      if (i > 0) line += ',';
      std::string value = FieldText(fields[options_.columns[i]], record, &number);
      line += JsonString(options_.names[i]) + ":" + (number ? value : JsonString(value));
    }
    line += "}";
    if (options_.format == OutputFormat::kJsonLines) return out_.Line(line);
    // One array: each object but the last ends with a comma, so one is held back.
    bool written = !pending_ || out_.Line(*pending_ + ",");
    pending_ = line;
    return written;
  }

  bool Finish() override {
    if (options_.format == OutputFormat::kJson) {
      if (pending_ && !out_.Line(*pending_)) return false;
      if (!out_.Line("]")) return false;
    }
    return out_.Finish();
  }

 private:
  // A value quoted when it holds the delimiter, a quote or a line end.
  std::string CsvText(const std::string& value) const {
    if (value.find_first_of(std::string("\"\r\n") + options_.delimiter) == std::string::npos) {
      return value;
    }
    std::string out = "\"";
    for (char c : value) {
      if (c == '"') out += '"';
      out += c;
    }
    return out + "\"";
  }

  const OutputOptions& options_;
  LineOutput out_;
  std::optional<std::string> pending_;
};

}  // namespace

bool IsFileOfDatabase(const std::string& name, const std::string& database) {
  const StoreFileNames names = StoreNames(database);
  for (const std::string& file : {names.data, names.index, names.dialog, names.saved, names.log}) {
    if (platform::Os().SameFile(name, file)) return true;
  }
  return false;
}

bool ReadOutputOptions(const CommandLine& line, OutputOptions* options) {
  auto value = [&](const char* name) -> std::optional<std::string> {
    auto found = line.values.find(name);
    if (found == line.values.end()) return std::nullopt;
    return found->second;
  };
  const std::string format = value("--format").value_or("csv");
  static const std::map<std::string, OutputFormat> kFormats = {
      {"csv", OutputFormat::kCsv},
      {"json", OutputFormat::kJson},
      {"jsonl", OutputFormat::kJsonLines},
      {"json-lines", OutputFormat::kJsonLines},
      {"sqlite", OutputFormat::kSqlite}};
  if (!kFormats.count(format)) {
    Error("unknown format '" + format + "' (csv, json, jsonl or sqlite)");
    return false;
  }
  options->format = kFormats.at(format);

  const std::vector<TableField>& fields = TableFields();
  options->columns.clear();
  if (auto columns = value("--columns")) {
    std::set<size_t> seen;
    for (const std::string& name : SplitAtCommas(*columns)) {
      auto index = FieldIndex(name);
      if (!index) {
        Error("--columns: no field '" + name + "'; the fields are " + FieldList());
        return false;
      }
      if (!seen.insert(*index).second) {
        Error("--columns: " + std::string(fields[*index].name) + " is named twice");
        return false;
      }
      options->columns.push_back(*index);
    }
  } else {
    for (size_t i = 0; i < fields.size(); ++i) options->columns.push_back(i);
  }
  options->names.clear();
  for (size_t index : options->columns) options->names.emplace_back(fields[index].name);
  if (auto renames = value("--rename")) {
    for (const std::string& pair : SplitAtCommas(*renames)) {
      size_t equals = pair.find('=');
      auto index = FieldIndex(pair.substr(0, equals));
      if (equals == std::string::npos || !index) {
        Error("--rename wants Field=Name pairs separated by commas, with a field of " +
              FieldList() + "; not '" + pair + "'");
        return false;
      }
      const std::string name = pair.substr(equals + 1);
      if (!UsableName(name)) {
        Error("--rename: '" + name + "' cannot name a column (1 to 64 printable characters)");
        return false;
      }
      auto at = std::find(options->columns.begin(), options->columns.end(), *index);
      if (at == options->columns.end()) {
        Error("--rename: " + std::string(fields[*index].name) + " is not among the columns");
        return false;
      }
      options->names[static_cast<size_t>(at - options->columns.begin())] = name;
    }
  }
  // Names are compared without letter case: SQL (and many spreadsheets) do not tell
  // Phone from PHONE.
  std::set<std::string> distinct;
  for (const std::string& name : options->names) {
    if (!distinct.insert(Lower(name)).second) {
      Error("two columns would be called '" + name + "'");
      return false;
    }
  }

  if (auto delimiter = value("--delimiter")) {
    std::string d = *delimiter == "tab" || *delimiter == "\\t" ? std::string("\t") : *delimiter;
    if (d.size() != 1 || d[0] == '"' || d[0] == '\r' || d[0] == '\n' ||
        static_cast<unsigned char>(d[0]) >= 0x80) {
      Error(
          "--delimiter wants one ASCII character other than a quote or a line end ('tab' "
          "for a tab)");
      return false;
    }
    if (options->format != OutputFormat::kCsv) {
      Error("--delimiter belongs to the csv format");
      return false;
    }
    options->delimiter = d[0];
  }
  options->header = line.flags.count("--no-header") == 0;
  if (!options->header && options->format != OutputFormat::kCsv) {
    Error("--no-header belongs to the csv format");
    return false;
  }
  if (auto limit = value("--limit")) {
    int64_t n = -1;
    const char* end = limit->data() + limit->size();
    auto [ptr, ec] = std::from_chars(limit->data(), end, n);
    if (limit->empty() || ec != std::errc() || ptr != end || n < 0) {
      Error("--limit wants a number of contacts (0 or more)");
      return false;
    }
    options->limit = n;
  }
  options->output = value("--output");
  if (options->output && IsFileOfDatabase(*options->output, line.database)) {
    Error(*options->output + " is a file of the database " + line.database +
          "; the export is never written over it");
    return false;
  }
  // SQLite's own names for the rowid would shadow the record's section number.
  for (const std::string& name : options->names) {
    const std::string lower = Lower(name);
    if (options->format == OutputFormat::kSqlite &&
        (lower == "rowid" || lower == "oid" || lower == "_rowid_")) {
      Error("--rename: '" + name + "' is SQLite's name of the rowid (the record's section)");
      return false;
    }
  }
  if (options->format == OutputFormat::kSqlite && !options->output) {
    Error("--format sqlite writes a database file: give it with -o FILE");
    return false;
  }
  return true;
}

std::unique_ptr<RowSink> OpenRowSink(const OutputOptions& options, int key_count) {
  if (options.format == OutputFormat::kSqlite) return OpenSqliteSink(options, key_count);
  auto sink = std::make_unique<TextSink>(options);
  if (!sink->Open()) return nullptr;
  return sink;
}

int WriteContacts(RecordStore& store, const std::vector<DataReference>& references,
                  const OutputOptions& options, const RowFilter& filter, const std::string& what) {
  std::unique_ptr<RowSink> sink = OpenRowSink(options, store.key_count);
  if (!sink) return kDorvikTrouble;
  std::vector<uint8_t> record;
  int64_t written = 0;
  const std::string of_all = " of " + std::to_string(references.size()) + " contacts";
  for (size_t i = 0; i < references.size(); ++i) {
    if (options.limit && written >= *options.limit) break;
    if (i % kProgressEvery == 0) ShowProgress(what + ": " + std::to_string(i) + of_all);
    const DataReference reference = references[i];
    if (!ReadRecord(store, reference, &record)) {
      EndProgress();
      Error("record " + std::to_string(reference) + " cannot be read: " + EngineErrorText());
      return kDorvikTrouble;
    }
    if (filter && !filter(record)) continue;
    if (!sink->Row(reference, record)) {
      EndProgress();
      return kDorvikTrouble;
    }
    ++written;
  }
  EndProgress();
  return sink->Finish() ? kDorvikDone : kDorvikTrouble;
}

}  // namespace dorvik::tool
