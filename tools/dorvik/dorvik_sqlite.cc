// The SQLite export: one table "contacts" with a column per chosen field, the record's
// head section as its rowid, and an index for each key of the database whose fields are
// all among the columns. The file is written under a temporary name in one transaction
// and takes its name only when the whole database was written, closed and forced.
//
// Every statement takes its values as bound parameters; the only names in the SQL text
// are the column names, each quoted as an SQL identifier.
#include <sqlite3.h>

#include <array>
#include <string>
#include <vector>

#include "platform/replacing_file.h"
#include "tools/dorvik/dorvik_output.h"
#include "tools/dorvik/dorvik_table.h"

namespace dorvik::tool {
namespace {

// name as an SQL identifier: in double quotes, a quote inside doubled.
std::string Quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

const char* SqlType(FieldKind kind) {
  switch (kind) {
    case FieldKind::kBytes:
    case FieldKind::kTail:
      return "BLOB";
    case FieldKind::kNumber:
      return "INTEGER";
    default:
      return "TEXT";
  }
}

// The fields each key is built from, in the key's order.
const std::vector<std::vector<std::string>>& KeyFields() {
  static const std::vector<std::vector<std::string>> keys = {{"KeyText1", "KeyText2", "KeyText3"},
                                                             {"KeyText3", "KeyText1", "KeyText2"},
                                                             {"PostalCode"},
                                                             {"Date1"},
                                                             {"Date2"},
                                                             {"Ssn"}};
  return keys;
}

class SqliteSink : public RowSink {
 public:
  SqliteSink(const OutputOptions& options, int key_count)
      : options_(options), key_count_(key_count) {}
  SqliteSink(const SqliteSink&) = delete;
  SqliteSink& operator=(const SqliteSink&) = delete;
  ~SqliteSink() override { Close(); }

  bool Open() {
    if (!file_.Open(*options_.output)) {
      Error(file_.error() + "; nothing was exported");
      return false;
    }
    if (file_.temporary().empty()) {
      Error(*options_.output + ": an SQLite database is a regular file; nothing was exported");
      return false;
    }
    if (sqlite3_open_v2(file_.temporary().c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
      return Failed("cannot be opened");
    }
    // The file is new and replaces nothing until it is whole: it needs no rollback
    // journal and no forces of its own (the commit of the file forces it once, before it
    // takes its name). SQLite's own page cache stays at its default size: a larger one
    // measured no faster, only bigger.
    for (const char* pragma : {"PRAGMA journal_mode=OFF", "PRAGMA synchronous=OFF",
                               "PRAGMA locking_mode=EXCLUSIVE", "BEGIN"}) {
      if (!Run(pragma)) return false;
    }
    texts_.assign(options_.columns.size(), std::string());
    std::vector<std::string> schema = SqliteSchema(options_, key_count_);
    if (!Run(schema[0])) return false;
    indexes_.assign(schema.begin() + 1, schema.end());
    std::string names = "rowid";
    std::string places = "?";
    for (const std::string& name : options_.names) {
      names += ", " + Quoted(name);
      places += ", ?";
    }
    const std::string insert = "INSERT INTO contacts (" + names + ") VALUES (" + places + ")";
    if (sqlite3_prepare_v2(db_, insert.c_str(), -1, &insert_, nullptr) != SQLITE_OK) {
      return Failed("cannot take the rows");
    }
    return true;
  }

  bool Row(DataReference reference, const std::vector<uint8_t>& record) override {
    const std::vector<TableField>& fields = TableFields();
    const uint8_t* fixed = FixedPart(record, &padded_);
    sqlite3_reset(insert_);
    sqlite3_bind_int64(insert_, 1, reference);
    // Every value is bound without a copy: blobs point into the record, texts into a
    // buffer per column; both stay as they are until the row was written.
    for (size_t i = 0; i < options_.columns.size(); ++i) {
      const TableField& field = fields[options_.columns[i]];
      const int place = static_cast<int>(i) + 2;
      const uint8_t* at = fixed + field.offset;
      switch (field.kind) {
        case FieldKind::kBytes:
          sqlite3_bind_blob(insert_, place, at, static_cast<int>(field.size), SQLITE_STATIC);
          break;
        case FieldKind::kTail: {
          const size_t size =
              record.size() > kContactFixedSize ? record.size() - kContactFixedSize : 0;
          // An empty blob, not NULL: the record has a tail of no bytes.
          if (size == 0) {
            sqlite3_bind_zeroblob(insert_, place, 0);
          } else {
            sqlite3_bind_blob(insert_, place, record.data() + kContactFixedSize,
                              static_cast<int>(size), SQLITE_STATIC);
          }
          break;
        }
        case FieldKind::kNumber:
          sqlite3_bind_int64(insert_, place,
                             field.size == 2
                                 ? int64_t{at[0] | at[1] << 8}
                                 : int64_t{static_cast<int32_t>(
                                       static_cast<uint32_t>(at[0]) | uint32_t{at[1]} << 8 |
                                       uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24)});
          break;
        default: {
          std::string& text = texts_[i];
          text.clear();
          bool number = false;
          AppendFieldText(field, fixed, record, &text, &number);
          sqlite3_bind_text(insert_, place, text.data(), static_cast<int>(text.size()),
                            SQLITE_STATIC);
          break;
        }
      }
    }
    if (sqlite3_step(insert_) != SQLITE_DONE) return Failed("a row was not written");
    return true;
  }

  bool Finish() override {
    sqlite3_finalize(insert_);
    insert_ = nullptr;
    for (const std::string& index : indexes_) {
      if (!Run(index)) return false;
    }
    if (!Run("COMMIT")) return false;
    if (sqlite3_close(db_) != SQLITE_OK) return Failed("could not be closed");
    db_ = nullptr;
    if (!file_.Commit()) {
      Error(file_.error() + "; the export was not written");
      return false;
    }
    return true;
  }

 private:
  bool Run(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    std::string why = message != nullptr ? message : "failed";
    sqlite3_free(message);
    return Failed(why);
  }

  // Reports SQLite's reason; the temporary file is removed, the file named stays as it was.
  bool Failed(const std::string& what) {
    std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "no memory";
    Error(*options_.output + ": " + what + " (SQLite: " + reason + "); the export was not written");
    Close();
    file_.Abandon();
    return false;
  }

  void Close() {
    sqlite3_finalize(insert_);
    insert_ = nullptr;
    sqlite3_close(db_);
    db_ = nullptr;
  }

  const OutputOptions& options_;
  int key_count_;
  platform::ReplacingFile file_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  std::vector<std::string> indexes_;
  std::vector<std::string> texts_;  // the text of each column of the row being written
  std::array<uint8_t, kContactFixedSize> padded_;
};

}  // namespace

std::vector<std::string> SqliteSchema(const OutputOptions& options, int key_count) {
  const std::vector<TableField>& fields = TableFields();
  std::string table = "CREATE TABLE contacts (\n";
  for (size_t i = 0; i < options.columns.size(); ++i) {
    table += "  " + Quoted(options.names[i]) + " " + SqlType(fields[options.columns[i]].kind) +
             (i + 1 < options.columns.size() ? ",\n" : "\n");
  }
  std::vector<std::string> statements = {table + ");"};
  for (int key = 1; key <= key_count && key <= static_cast<int>(KeyFields().size()); ++key) {
    std::string columns;
    bool all_there = true;
    for (const std::string& field : KeyFields()[static_cast<size_t>(key - 1)]) {
      size_t at = 0;
      while (at < options.columns.size() && fields[options.columns[at]].name != field) ++at;
      if (at == options.columns.size()) {
        all_there = false;
        break;
      }
      columns += (columns.empty() ? "" : ", ") + Quoted(options.names[at]);
    }
    if (all_there) {
      statements.push_back("CREATE INDEX contacts_key" + std::to_string(key) + " ON contacts (" +
                           columns + ");");
    }
  }
  return statements;
}

std::unique_ptr<RowSink> OpenSqliteSink(const OutputOptions& options, int key_count) {
  auto sink = std::make_unique<SqliteSink>(options, key_count);
  if (!sink->Open()) return nullptr;
  return sink;
}

}  // namespace dorvik::tool
