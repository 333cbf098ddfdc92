#include "tools/dorvik/dorvik_output.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <csignal>
#include <map>
#include <set>

#include "engine/base/status.h"
#include "engine/files/files.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"
#include "platform/program_output.h"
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
// -o, which is replaced only once every line was written, forced and closed. Lines are
// gathered into pieces of 64 KiB, so that an export of a million contacts makes a few
// thousand writes, not a million.
class LineOutput {
 public:
  LineOutput() = default;
  // Lines gathered for standard output are written when the output ends early (a record
  // that cannot be read): the rows before it were written whole.
  ~LineOutput() {
    if (!to_file_) WritePiece();
  }
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // False after a message when the file cannot be written.
  bool Open(const std::optional<std::string>& name) {
    if (!name) return true;
    to_file_ = true;
    if (file_.Open(*name)) return true;
    Error(file_.error() + "; nothing was exported");
    return false;
  }
  // Adds text, one or more whole lines with their line ends.
  bool Add(std::string_view text) {
    if (to_file_) return file_.Write(text) || Failed();
    piece_.append(text);
    if (piece_.size() >= kPiece) WritePiece();
    return true;
  }
  bool Finish() {
    if (!to_file_) {
      WritePiece();
      return true;
    }
    return file_.Commit() || Failed();
  }

 private:
  static constexpr size_t kPiece = 1 << 16;

  // A failed write to standard output ends the program (platform::Output).
  void WritePiece() {
    if (piece_.empty()) return;
    const std::string piece = std::move(piece_);
    piece_.clear();
    platform::Output(piece);
  }

  // A file that is a pipe whose reader went away (-o /dev/stdout | head) ends the program
  // quietly, as standard output does; any other failure is reported.
  bool Failed() {
    if (file_.reader_gone()) platform::HaltBySignal(SIGPIPE);
    Error(file_.error() + "; the export was not written");
    return false;
  }

  bool to_file_ = false;
  platform::ReplacingFile file_;
  std::string piece_;
};

// text as a JSON string, appended to *out.
void AppendJsonString(std::string_view text, std::string* out) {
  static const char kDigits[] = "0123456789abcdef";
  *out += '"';
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += c;
    } else if (u < 0x20) {
      *out += "\\u00";
      *out += kDigits[u >> 4];
      *out += kDigits[u & 15];
    } else {
      *out += c;
    }
  }
  *out += '"';
}

class TextSink : public RowSink {
 public:
  explicit TextSink(const OutputOptions& options) : options_(options) {
    quoted_[static_cast<unsigned char>('"')] = true;
    quoted_[static_cast<unsigned char>('\r')] = true;
    quoted_[static_cast<unsigned char>('\n')] = true;
    quoted_[static_cast<unsigned char>(options.delimiter)] = true;
  }

  bool Open() {
    if (!out_.Open(options_.output)) return false;
    if (options_.format == OutputFormat::kCsv && options_.header) {
      std::string header;
      for (size_t i = 0; i < options_.names.size(); ++i) {
        if (i > 0) header += options_.delimiter;
        const size_t start = header.size();
        header += options_.names[i];
        QuoteFrom(start, &header);
      }
      return out_.Add(header + "\n");
    }
    if (options_.format == OutputFormat::kJson) return out_.Add("[\n");
    return true;
  }

  bool Row(DataReference /*reference*/, const std::vector<uint8_t>& record) override {
    const std::vector<TableField>& fields = TableFields();
    const uint8_t* fixed = FixedPart(record, &padded_);
    line_.clear();
    bool number = false;
    if (options_.format == OutputFormat::kCsv) {
      for (size_t i = 0; i < options_.columns.size(); ++i) {
        if (i > 0) line_ += options_.delimiter;
        const size_t start = line_.size();
        AppendFieldText(fields[options_.columns[i]], fixed, record, &line_, &number);
        QuoteFrom(start, &line_);
      }
      line_ += '\n';
      return out_.Add(line_);
    }
    // One array: every object but the first starts after a comma that ends the line
    // before it.
    if (options_.format == OutputFormat::kJson && !first_) line_ = ",\n";
    first_ = false;
    line_ += '{';
    for (size_t i = 0; i < options_.columns.size(); ++i) {
      if (i > 0) line_ += ',';
      AppendJsonString(options_.names[i], &line_);
      line_ += ':';
      value_.clear();
      AppendFieldText(fields[options_.columns[i]], fixed, record, &value_, &number);
      if (number) {
        line_ += value_;
      } else {
        AppendJsonString(value_, &line_);
      }
    }
    line_ += '}';
    if (options_.format == OutputFormat::kJsonLines) line_ += '\n';
    return out_.Add(line_);
  }

  bool Finish() override {
    if (options_.format == OutputFormat::kJson && !out_.Add(first_ ? "]\n" : "\n]\n")) {
      return false;
    }
    return out_.Finish();
  }

 private:
  // Quotes the value that *text holds from start when it holds the delimiter, a quote or
  // a line end (a quote inside doubled).
  void QuoteFrom(size_t start, std::string* text) const {
    size_t i = start;
    while (i < text->size() && !quoted_[static_cast<unsigned char>((*text)[i])]) ++i;
    if (i == text->size()) return;
    std::string value = "\"";
    for (size_t k = start; k < text->size(); ++k) {
      if ((*text)[k] == '"') value += '"';
      value += (*text)[k];
    }
    value += '"';
    text->replace(start, std::string::npos, value);
  }

  const OutputOptions& options_;
  LineOutput out_;
  bool quoted_[256] = {};
  bool first_ = true;
  std::string line_;
  std::string value_;
  std::array<uint8_t, kContactFixedSize> padded_;
};

}  // namespace

bool DelimiterOf(const std::string& text, char* delimiter) {
  const std::string d = text == "tab" || text == "\\t" ? std::string("\t") : text;
  if (d.size() != 1 || d[0] == '"' || d[0] == '\r' || d[0] == '\n' ||
      static_cast<unsigned char>(d[0]) >= 0x80) {
    Error(
        "--delimiter wants one ASCII character other than a quote or a line end ('tab' "
        "for a tab)");
    return false;
  }
  *delimiter = d[0];
  return true;
}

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
    if (!DelimiterOf(*delimiter, &options->delimiter)) return false;
    if (options->format != OutputFormat::kCsv) {
      Error("--delimiter belongs to the csv format");
      return false;
    }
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
  // "-" is standard output, as for the file an import reads.
  if (options->output && *options->output == "-") options->output.reset();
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
    Error("--format sqlite writes a database file, not standard output: give it with -o FILE");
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
  // An SQLite table keeps its rows in rowid order, whatever the order they come in: the
  // contacts the order and the limit choose are written in the order of their head
  // sections, so that each row is appended to the table, not put between two others (and
  // the data file is read from start to end).
  const std::vector<DataReference>* order = &references;
  std::vector<DataReference> sorted;
  if (options.format == OutputFormat::kSqlite && !filter) {
    sorted = references;
    if (options.limit && static_cast<size_t>(*options.limit) < sorted.size()) {
      sorted.resize(static_cast<size_t>(*options.limit));
    }
    std::sort(sorted.begin(), sorted.end());
    order = &sorted;
  }
  std::vector<uint8_t> record;
  int64_t written = 0;
  const std::string of_all = " of " + std::to_string(order->size()) + " contacts";
  for (size_t i = 0; i < order->size(); ++i) {
    if (options.limit && written >= *options.limit) break;
    if (i % kProgressEvery == 0) ShowProgress(what + ": " + std::to_string(i) + of_all);
    const DataReference reference = (*order)[i];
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
