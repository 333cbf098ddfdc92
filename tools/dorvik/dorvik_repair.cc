// dorvik rebuild and dorvik reorganise: the engine's repairs, run by the contact layer
// with its key table and key builder, on a database no other program has open.
#include <string>
#include <vector>

#include "contacts/contact_database.h"
#include "contacts/database_identity.h"
#include "contacts/key_constants.h"
#include "engine/base/status.h"
#include "engine/files/files.h"
#include "engine/repair/repair_files.h"
#include "engine/store/store.h"
#include "platform/platform.h"
#include "tools/dorvik/data_sections.h"
#include "tools/dorvik/dorvik_commands.h"

namespace dorvik::tool {
namespace {

// The whole file, or nothing when it does not exist or cannot be read.
std::string Contents(const std::string& name) {
  if (!NameExists(name)) return {};
  StoreFile file;
  AssignStoreFile(file, name);
  OpenFileReadOnly(file, false);
  if (!StoreOk) return {};
  int32_t size = 0;
  ResetStoreStatus();
  FileSize(file, &size);
  std::string bytes(static_cast<size_t>(StoreOk ? size : 0), '\0');
  if (!bytes.empty()) ReadAt(file, 0, size, bytes.data());
  if (!StoreOk) bytes.clear();
  CloseFile(file);
  return bytes;
}

// The lines of the repair log that name the records left out and the refused keys.
void ShowRepairLog(const std::string& log) {
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find("\r\n", at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (line.rfind("Record at section ", 0) == 0) {
      Out("  " + line);  // written printable by the repair already
    } else if (line.rfind("Key ", 0) == 0 || line.rfind("with the number ", 0) == 0) {
      Out("  " + Escaped(line));
    }
    at = end + 2;
  }
}

// The repair's progress line, as the programs of the suite show it, on the error stream
// (ShowProgress): every tenth record read.
void RepairProgress(uint16_t key_number, int32_t records_read, int32_t keys_written,
                    const uint8_t* /*record*/, uint16_t /*record_length*/) {
  if (records_read % 10 != 0 || !ProgressShown()) return;
  ShowProgress("REBUILDING Dorvik indexes.  Key -> " + std::to_string(key_number) + "  Read -> " +
               std::to_string(records_read) + "  Written -> " + std::to_string(keys_written));
}

// False after a message when another program holds the data file.
bool NotInUse(const std::string& data_name) {
  StoreFile file;
  AssignStoreFile(file, data_name);
  OpenFileReadOnly(file, false);
  if (StoreOk) {
    CloseFile(file);
    return true;
  }
  if (StoreError == kErrDos && LastDosError == platform::kDosSharingViolation) {
    Error(data_name + ": the database is open in another program; a repair needs it alone");
    return false;
  }
  Error(data_name + ": cannot be read: " + EngineErrorText());
  return false;
}

// False (after a line on standard error) when the database's files are not a contact
// database, or when it has more keys than this program maintains (a rebuild would drop
// the others).
bool IsContactDatabaseToRepair(const std::string& database) {
  const DatabaseIdentity id = IdentifySettledContactDatabase(database);
  if (id.kind == DatabaseIdentity::Kind::kNotContactDatabase) {
    Error(id.data_file + " is not a contact database: " + id.reason + "; nothing was changed");
    return false;
  }
  if (id.kind == DatabaseIdentity::Kind::kContactDatabase && id.key_count > KeyCount()) {
    Error(id.data_file + " has " + std::to_string(id.key_count) + " keys; this program " +
          "maintains " + std::to_string(KeyCount()) + " and a repair would drop the others; " +
          "nothing was changed");
    return false;
  }
  return true;
}

}  // namespace

int RunRepair(const CommandLine& line, bool full) {
  const char* what = full ? "rebuild" : "reorganise";
  StoreFileNames names = StoreNames(line.database);
  bool saved = NameExists(names.saved);
  if (!NameExists(names.data) && !saved) {
    Error(names.data + ": no such database (its data file is missing)");
    return kDorvikTrouble;
  }
  if (NameExists(names.data) && !NotInUse(names.data)) return kDorvikTrouble;
  // Only a contact database is ever repaired: a text file, a NUBRIX source or a database
  // of another record length given by mistake is refused before anything moves. With a
  // saved data file the repair works from that file (an earlier repair that was cut
  // short moved the records there), whatever the data file holds: a part of its copy.
  if (NameExists(names.data) && !saved && !IsContactDatabaseToRepair(line.database)) {
    return kDorvikTrouble;
  }
  // A change that did not end is rolled back from its journal first, as every program of
  // the suite does when it opens the database.
  if (!saved) {
    RecordStore* store = nullptr;
    OpenStore(store, line.database);
    if (StoreOk) CloseStore(store);
    ResetStoreStatus();
  }
  std::string log_before = Contents(names.log);
  bool log_existed = NameExists(names.log);
  bool ok = RepairContactDatabase(line.database, RepairProgress, full);
  EndProgress();
  if (!ok) {
    std::string cause = LastRepair.cause.empty() ? "" : " (" + LastRepair.cause + ")";
    Error(std::string(what) + " failed: " + EngineErrorText() + cause +
          (NameExists(names.saved)
               ? "; the records are kept in " + names.saved + ", which the next repair takes over"
               : "; the files are as they were"));
    return kDorvikTrouble;
  }
  std::string log_after = Contents(names.log);
  if (NameExists(names.log) && (!log_existed || log_after != log_before)) {
    Out("Records left out or removed (kept in " + names.log + "):");
    ShowRepairLog(log_after);
  }
  InspectedStore inspected;
  if (!inspected.Open(line.database, false)) return kDorvikTrouble;
  int64_t records = 0;
  if (!CountHeadSections(inspected.store(), &records)) {
    Error("the data file cannot be read: " + EngineErrorText());
    return kDorvikTrouble;
  }
  Out(std::string(full ? "Rebuilt " : "Reorganised ") + names.data + ": " +
      std::to_string(records) + " records, " + std::to_string(inspected.store().key_count) +
      " keys; " + std::to_string(LastRepair.left_out) + " records left out, " +
      std::to_string(LastRepair.duplicates) + " removed as duplicates");
  return kDorvikDone;
}

}  // namespace dorvik::tool
