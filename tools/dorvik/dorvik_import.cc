// dorvik import: contacts from CSV (the export's header names, any order) or JSON (lines,
// or one array), each added with every key through the contact layer, as the converter
// adds them. A row that cannot be a contact is reported with its line and left out, and
// the exit code tells that some were.
//
// A file is read twice: once to check every row, before anything is written, and once to
// add the rows that passed. Standard input that is not a file cannot be read again: each
// row is checked and added in turn. Either way the import holds one row at a time, so its
// memory does not grow with the file.

#include <string>
#include <vector>

#include "apps/common/console.h"
#include "apps/common/database_guard.h"
#include "apps/common/repair_report.h"
#include "contacts/contact_database.h"
#include "contacts/database_identity.h"
#include "contacts/open_loop.h"
#include "engine/base/status.h"
#include "engine/shared/shared_store.h"
#include "engine/store/store.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"
#include "platform/stop_signals.h"
#include "tools/dorvik/dorvik_commands.h"
#include "tools/dorvik/dorvik_output.h"
#include "tools/dorvik/import_reader.h"

namespace dorvik::tool {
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

// Where the rows come from: a file, or standard input ("-").
class ImportInput {
 public:
  ImportInput() = default;
  ~ImportInput() {
    if (handle_ != platform::kNoHandle) platform::Os().Close(handle_);
  }
  ImportInput(const ImportInput&) = delete;
  ImportInput& operator=(const ImportInput&) = delete;

  // False after a message when it cannot be read.
  bool Open(const std::string& file) {
    const bool standard = file == "-";
    name_ = standard ? "/dev/stdin" : file;
    shown_ = standard ? "standard input" : file;
    const uint16_t code = platform::Os().OpenReadOnly(name_, &handle_);
    if (code != platform::kDosOk) {
      handle_ = platform::kNoHandle;
      uint16_t attributes = 0;
      if (platform::Os().GetAttributes(name_, &attributes) == platform::kDosOk &&
          (attributes & platform::kAttrDirectory) != 0) {
        Error("cannot read " + shown_ + ": it is a directory");
      } else {
        Error("cannot read " + shown_ + ": " + platform::DosCodeText(code));
      }
      return false;
    }
    int64_t position = 0;
    rereadable_ = platform::Os().IsRegularFile(name_) &&
                  platform::Os().Seek(handle_, 0, platform::SeekOrigin::kStart, &position) ==
                      platform::kDosOk;
    return true;
  }
  // Back to the start of a file read twice; false after a message.
  bool Rewind() {
    int64_t position = 0;
    const uint16_t code = platform::Os().Seek(handle_, 0, platform::SeekOrigin::kStart, &position);
    if (code == platform::kDosOk) return true;
    Error("cannot read " + shown_ + " again: " + platform::DosCodeText(code));
    return false;
  }

  platform::Handle handle() const { return handle_; }
  // The name the operating system knows (for the check that it is no database file).
  const std::string& name() const { return name_; }
  // "FILE:LINE: " for a message about the row on line.
  std::string At(int line) const { return shown_ + ":" + std::to_string(line) + ": "; }
  const std::string& shown() const { return shown_; }
  bool rereadable() const { return rereadable_; }

 private:
  std::string name_;
  std::string shown_;
  platform::Handle handle_ = platform::kNoHandle;
  bool rereadable_ = false;
};

// The database the rows go into, opened at the first contact to add.
class ImportTarget {
 public:
  explicit ImportTarget(std::string database) : database_(std::move(database)) {}

  // False after a message when the database cannot be opened.
  bool Open() {
    if (open_) return true;
    if (!PrepareDatabaseForWriting("dorvik", database_)) {
      ReportFailedRepair("dorvik", database_);
      return false;
    }
    const ContactCallbacks callbacks{ConfirmYes, Say, RepairProgress, Halt};
    // Save mode: each contact and its keys are one journal transaction, so that whenever
    // the import stops, the database holds whole contacts only.
    if (!OpenContactDatabase(database_, true, callbacks)) {
      EndProgress();
      const SavedStatus status;
      if (!ReportFailedRepair("dorvik", database_)) {
        status.Restore();
        if (!OpenFailureCause().empty()) {
          Error(OpenFailureCause());  // a read-only file, a folder of that name, a wait given up
        } else {
          Error(database_ + ": cannot be opened for writing: " + EngineErrorText());
        }
      }
      return false;
    }
    EndProgress();
    LockAllStores();
    open_ = true;
    return true;
  }

  // Adds a contact; 0, or the engine's error.
  int16_t Add(const ContactRecord& record) {
    // Pages are written out now and then, so that the pool never holds too many changes.
    if (added_ % 256 == 0) FlushAllStores();
    DataReference reference = 0;
    const int16_t error = AddContact(record, &reference, WaitBeforeRetry);
    if (error == 0) ++added_;
    return error;
  }

  // False after a message when the database was not closed properly.
  bool Close() {
    if (!open_) return true;
    UnlockAllStores();
    open_ = false;
    if (CloseContactDatabase()) return true;
    Error(database_ + ": not closed: " + EngineErrorText());
    return false;
  }

  size_t added() const { return added_; }

 private:
  std::string database_;
  bool open_ = false;
  size_t added_ = 0;
};

// The options of an import; false after a message when one is wrong.
bool ReadImportOptions(const CommandLine& line, ImportFormat* format, char* delimiter) {
  *format = ImportFormat::kGuess;
  if (auto found = line.values.find("--format"); found != line.values.end()) {
    if (found->second == "csv") {
      *format = ImportFormat::kCsv;
    } else if (found->second == "json" || found->second == "jsonl" ||
               found->second == "json-lines") {
      *format = ImportFormat::kJson;
    } else {
      Error("unknown format '" + found->second + "' (csv, json or jsonl)");
      return false;
    }
  }
  *delimiter = ',';
  if (auto found = line.values.find("--delimiter"); found != line.values.end()) {
    if (!DelimiterOf(found->second, delimiter)) return false;
    if (*format == ImportFormat::kJson) {
      Error("--delimiter belongs to the csv format");
      return false;
    }
    // A delimiter says the text is CSV.
    *format = ImportFormat::kCsv;
  }
  return true;
}

}  // namespace

int RunImport(const CommandLine& line) {
  if (line.operands.size() != 1) {
    Error("import wants a database and a file: dorvik import DATABASE FILE (- for standard input)");
    return kDorvikTrouble;
  }
  ImportFormat format = ImportFormat::kGuess;
  char delimiter = ',';
  if (!ReadImportOptions(line, &format, &delimiter)) return kDorvikTrouble;
  const bool dry_run = line.flags.count("--dry-run") != 0;
  platform::InstallStopSignals();

  // The target is looked at before anything else: what is not a contact database is never
  // written, and neither is the file read from.
  const std::string& database = line.database;
  const DatabaseIdentity id = IdentifyContactDatabase(database);
  if (id.kind == DatabaseIdentity::Kind::kNotContactDatabase) {
    Error(id.data_file + " is not a contact database: " + id.reason + "; nothing was changed");
    return kDorvikTrouble;
  }
  if (!ContactNameUsable(database)) {
    Error(database + ": not a database name (its last part is empty or starts with a dot)");
    return kDorvikTrouble;
  }
  ImportInput input;
  if (!input.Open(line.operands[0])) return kDorvikTrouble;
  if (!KeptApartFromSources("dorvik", database, {input.name()})) return kDorvikTrouble;

  size_t refused = 0;
  auto refuse = [&](const ImportReader& reader) {
    ++refused;
    EndProgress();
    Error(input.At(reader.line()) + reader.reason());
  };
  auto refused_text = [&]() {
    return refused == 0 ? std::string() : "; " + std::to_string(refused) + " refused";
  };
  auto done_code = [&]() { return refused == 0 ? kDorvikDone : kDorvikProblems; };

  // A file: every row is checked first. Rows that fail are reported now; a text that
  // cannot be read to its end is not imported at all.
  size_t good = 0;
  const bool check_first = input.rereadable() || dry_run;
  if (check_first) {
    ImportReader reader(input.handle(), format, delimiter);
    for (RowKind kind = reader.Next(); kind != RowKind::kEnd; kind = reader.Next()) {
      platform::StopIfSignalled();
      if ((good + refused) % kProgressEvery == 0) {
        ShowProgress("checking: " + std::to_string(good + refused) + " rows");
      }
      if (kind == RowKind::kContact) {
        ++good;
        continue;
      }
      if (kind == RowKind::kFailed) {
        EndProgress();
        Error(input.shown() + " " + reader.reason() + "; nothing was imported");
        return kDorvikTrouble;
      }
      refuse(reader);
      if (kind == RowKind::kBroken) {
        Error(input.shown() + " is read no further; " +
              (dry_run ? "a dry run: nothing was written" : "nothing of it is imported"));
        return kDorvikProblems;
      }
    }
    EndProgress();
    if (dry_run) {
      Error(std::to_string(good) + " contacts would be imported" + refused_text() +
            " (a dry run: nothing was written)");
      return done_code();
    }
    if (good == 0 && refused > 0) {
      Error("no contact to import; nothing was changed");
      return done_code();
    }
    if (!input.Rewind()) return kDorvikTrouble;
  }

  // The rows again (a file), or for the first time (standard input): each contact is
  // added once it passed its check. The database is opened at the first contact, so an
  // input without one changes nothing.
  ImportTarget target(database);
  ImportReader reader(input.handle(), format, delimiter);
  const std::string of_all =
      check_first ? " of " + std::to_string(good) + " contacts" : " contacts";
  size_t rows = 0;
  for (RowKind kind = reader.Next(); kind != RowKind::kEnd; kind = reader.Next(), ++rows) {
    // Between two contacts: a stop signal ends the import here, through the exit chain,
    // which closes the database properly.
    platform::StopIfSignalled();
    if (rows % kProgressEvery == 0) {
      ShowProgress("import: " + std::to_string(target.added()) + of_all);
    }
    if (kind == RowKind::kFailed) {
      EndProgress();
      Error(input.shown() + " " + reader.reason() + "; " + std::to_string(target.added()) +
            " contacts were imported before");
      target.Close();
      return kDorvikTrouble;
    }
    if (kind != RowKind::kContact) {
      // A file's refused rows were reported by its check.
      if (!check_first) refuse(reader);
      if (kind == RowKind::kBroken) {
        Error(input.shown() + " is read no further; the rows from line " +
              std::to_string(reader.line()) + " on are not imported");
        break;
      }
      continue;
    }
    if (!target.Open()) return kDorvikTrouble;
    const int16_t error = target.Add(reader.record());
    if (error == kErrEntryExists) {
      // A key that takes no duplicates holds the contact's text already; the contact was
      // taken back whole.
      ++refused;
      EndProgress();
      Error(input.At(reader.line()) +
            "a key that takes no duplicates holds this contact's key already");
      continue;
    }
    if (error != 0) {
      EndProgress();
      Error(input.At(reader.line()) +
            "the contact could not be added: " + EngineErrorText(error, LastDosError) + "; " +
            std::to_string(target.added()) + " contacts were added before it");
      return kDorvikTrouble;  // the exit chain closes the database
    }
  }
  EndProgress();
  if (target.added() == 0 && refused > 0) {
    Error("no contact to import; nothing was changed" + refused_text());
    target.Close();
    return done_code();
  }
  // An input of no rows at all still makes the database (or opens it, which completes
  // what a program stopped half-way left).
  if (!target.Open() || !target.Close()) return kDorvikTrouble;
  Error(std::to_string(target.added()) + " contacts imported into " + database + refused_text());
  return done_code();
}

}  // namespace dorvik::tool
