// How export and find write contacts: the output options they share (format, columns and
// their names, delimiter, header, limit, output file) and the writers of each format.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/state/record_store.h"
#include "tools/dorvik/dorvik_support.h"

namespace dorvik::tool {

enum class OutputFormat { kCsv, kJson, kJsonLines, kSqlite };

struct OutputOptions {
  OutputFormat format = OutputFormat::kCsv;
  std::vector<size_t> columns;     // indexes into TableFields(), in output order
  std::vector<std::string> names;  // the name of each column (a --rename, or the field's)
  char delimiter = ',';
  bool header = true;
  std::optional<int64_t> limit;
  std::optional<std::string> output;  // -o FILE
};

// The options --format, --columns, --rename, --delimiter, --no-header, --limit and -o of
// a command line. False after a message when one of them is wrong. An output file that is
// a file of the database is refused.
bool ReadOutputOptions(const CommandLine& line, OutputOptions* options);

// The delimiter a --delimiter value names: one ASCII character other than a quote or a
// line end, or "tab" (also "\\t"). False after a message for anything else.
bool DelimiterOf(const std::string& text, char* delimiter);

// Whether name is one of the database's own files, which no output may replace.
bool IsFileOfDatabase(const std::string& name, const std::string& database);

// Where rows go, in one format; every call false after a message on failure.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual bool Row(DataReference reference, const std::vector<uint8_t>& record) = 0;
  // Ends the output: the last lines, the commit of a file.
  virtual bool Finish() = 0;
};

// The writer of options.format; nullptr after a message when its file cannot be written.
// key_count is the database's number of keys (the SQLite indexes).
std::unique_ptr<RowSink> OpenRowSink(const OutputOptions& options, int key_count);

// Reads the records of references in that order, keeps those filter accepts (all
// without one), at most options.limit of them, and writes them. what names the command
// in the progress line. Returns the command's exit code.
using RowFilter = std::function<bool(const std::vector<uint8_t>& record)>;
int WriteContacts(RecordStore& store, const std::vector<DataReference>& references,
                  const OutputOptions& options, const RowFilter& filter, const std::string& what);

// SQLite (dorvik_sqlite.cc): the writer of a database file, and the statements that make
// its table and indexes, one per line, each ending with ";".
std::unique_ptr<RowSink> OpenSqliteSink(const OutputOptions& options, int key_count);
std::vector<std::string> SqliteSchema(const OutputOptions& options, int key_count);

}  // namespace dorvik::tool
