#include "apps/merger/merger_run.h"

#include "apps/common/console.h"
#include "apps/common/database_guard.h"
#include "apps/common/doors.h"
#include "apps/common/error_text.h"
#include "apps/common/repair_report.h"
#include "apps/common/waiting.h"
#include "contacts/contact_database.h"
#include "contacts/contact_object.h"
#include "contacts/open_loop.h"
#include "engine/base/status.h"
#include "engine/files/files.h"
#include "engine/shared/network.h"
#include "engine/shared/startup.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"
#include "platform/program_output.h"
#include "platform/stop_signals.h"

namespace dorvik {
namespace {

constexpr uint8_t kAbortCode = 1;

void Line(std::string_view text) {
  platform::Output(std::string(text) + "\n");
}

// Ends the run: a line end, the reason, its cause on the error stream, and the reason
// code as exit code (the exit procedures close every open store).
[[noreturn]] void Abort(uint8_t code, const std::string& cause) {
  platform::Output("\nPALQUIN ABORTED: Reason code " + std::to_string(code) + "\n");
  if (!cause.empty()) platform::ErrorLine(cause);  // empty: the cause was told already
  platform::HaltProgram(code);
}

// The contact layer aborts an open that met too many open files.
void AbortHook(uint8_t code) {
  Abort(code, "too many open files");
}

const ContactHooks kHooks{ConfirmYes,      AbortHook,   kAbortCode,
                          WaitBeforeRetry, ShowMessage, ShowRebuildProgress};

std::string Parameter(std::span<const std::string> parameters, size_t n) {
  return n <= parameters.size() ? parameters[n - 1] : std::string();
}

// The master was closed to be opened again (after a repair) and did not open.
void TellNotReopened(const ContactDatabase& master, const std::string& master_name) {
  TellOpenFailure("palquin", master_name, OpenFailureText(master_name));
  platform::ErrorLine(StoreNames(master.file_name).data +
                      ": could not be opened again; nothing more is merged into it");
}

// The master's count line; false, after a message, when it could not be counted.
bool ShowCount(ContactDatabase& master, const std::string& master_name) {
  const int32_t count = master.RecordCount();
  if (count >= 0) {
    ShowMessage("Master database contains " + std::to_string(count) + " records right now...",
                false);
    return true;
  }
  if (!master.is_open) {
    TellNotReopened(master, master_name);
  } else {
    platform::ErrorLine(StoreNames(master.file_name).data + ": its records could not be counted: " +
                        EngineErrorText(master.last_error, LastDosError));
  }
  return false;
}

constexpr char kHelp[] =
    "Usage: palquin MASTER MERGE [MERGE ...]\n"
    "       palquin ?\n"
    "       palquin --help | -h | --version\n"
    "\n"
    "Appends every contact of each MERGE database, in the order of its key 1, to the\n"
    "MASTER contact database with all its keys. Names are given with or without an\n"
    "extension (MASTER.DAT, MASTER.IX, MASTER.DIA). Databases that do not exist are made\n"
    "empty (a MERGE database that did not exist contributes nothing); damaged ones are\n"
    "rebuilt or reorganised on the way. A MERGE database that is the master itself is\n"
    "not merged. Without a MERGE database (or with ?) the help screen of the original\n"
    "program is shown.\n"
    "\n"
    "The screen (banner, counts, progress line) goes to standard output; where one of its\n"
    "messages hides the cause, a line on standard error tells it.\n"
    "\n"
    "Exit codes: 0 every database named was merged whole (also after the help screen);\n"
    "1 a MERGE database was not merged whole (refused, not found, not opened, a failed\n"
    "read or write), the master could not be opened, written or closed, too many open\n"
    "files (\"PALQUIN ABORTED: Reason code 1\"), or output could not be written.\n";

// The master's files after a flush or the close: false with a line of detail on the
// error stream when what was merged may not have been written.
bool Written(const ContactDatabase& master, const std::string& what) {
  if (!master.last_ok) {
    platform::ErrorLine(StoreNames(master.file_name).data + ": " + what + ": " +
                        EngineErrorText(master.last_error, LastDosError));
  }
  return master.last_ok;
}

}  // namespace

std::vector<std::string> MergerHelpLines() {
  const std::string indent(15, ' ');
  const std::string title = "  " + std::string(kMergerBanner) + "  ";
  std::string bar;
  for (size_t i = 0; i < title.size(); ++i) bar += "\u2550";  // ═
  return {
      "",
      "  Syntax:    PALQUIN ?",
      "             PALQUIN masterfile  mergefile  [mergefile...]",
      "",
      "Merges two or more PALQUIN databases into a single database.  The first",
      "file listed on the command line is the master file; all other files will be",
      "merged into it.  Only the master file is altered; the others remain as-is.",
      "",
      "The master file will be created if it doesn't already exist.  The files to",
      "be merged must, of course, exist if you hope to merge them.",
      "",
      indent + "\u2554" + bar + "\u2557",    // ╔ ╗
      indent + "\u2551" + title + "\u2551",  // ║ ║
      indent + "\u255A" + bar + "\u255D",    // ╚ ╝
      "          Every contact in one place: merge, dial, done.",
      "",
      "",
  };
}

void StartMergerModules() {
  platform::StartProgramOutput("palquin", kMergerFailed);
  platform::InstallStopSignals();
  EngineStartup();
  ContactLayerStartup();
}

void RunMerger(std::span<const std::string> parameters) {
  switch (parameters.empty() ? Door::kNone : DoorOf(parameters[0])) {
    case Door::kHelp:
      platform::Output(kHelp);
      platform::HaltProgram(kMergerDone);
    case Door::kVersion:
      platform::Output(VersionLine("palquin"));
      platform::HaltProgram(kMergerDone);
    case Door::kNone:
      break;
  }
  // A name that starts with "-" is an option this program does not know, never a file.
  for (const std::string& parameter : parameters) {
    if (parameter.starts_with('-')) {
      platform::ErrorLine("unknown option " + parameter +
                          "; usage: palquin MASTER DATABASE [DATABASE...] (palquin --help)");
      platform::HaltProgram(kMergerFailed);
    }
  }
  SelectNetwork(NetworkKind() != 0);
  Line(kMergerBanner);
  if (Parameter(parameters, 2).empty()) {
    if (platform::Os().OutputIsTerminal()) platform::Output("\x1b[2J\x1b[H");
    for (const std::string& line : MergerHelpLines()) Line("  " + line);
    platform::HaltProgram(kMergerDone);
  }
  const std::string master_name = Parameter(parameters, 1);
  if (!PrepareDatabaseForWriting("palquin", master_name)) Abort(kAbortCode, "");
  std::unique_ptr<ContactDatabase> master = ContactDatabase::Open(master_name, true, kHooks);
  if (master == nullptr) {
    TellOpenFailure("palquin", master_name, OpenFailureText(master_name));
    Abort(kAbortCode, "");
  }
  // Whether every database named was merged whole: the exit code tells it.
  bool whole = ShowCount(*master, master_name);
  master->flush_after_add = false;
  for (size_t p = 2; master->is_open && !Parameter(parameters, p).empty(); ++p) {
    const std::string name = Parameter(parameters, p);
    // The same files opened twice in one program would be two views of one store, each
    // changing pages behind the other's back: a database is never merged into itself.
    if (platform::Os().SameFile(StoreNames(master->file_name).data, StoreNames(name).data)) {
      ShowMessage(name + " is the master database; it is not merged into itself", true);
      whole = false;
      continue;
    }
    // A merge database is only read: one that does not exist or is not a contact
    // database is never opened (the open would make or repair it).
    const bool usable = CheckDatabaseForReading("palquin", name);
    std::unique_ptr<ContactDatabase> merge;
    if (usable) merge = ContactDatabase::Open(name, true, kHooks);
    if (merge == nullptr) {
      const SavedStatus status;
      ShowMessage("Could not open " + name, true);
      status.Restore();
      // The check told its own cause.
      if (usable) TellOpenFailure("palquin", name, OpenFailureText(name));
      whole = false;
      continue;
    }
    ShowMessage("Appending records from " + name, false);
    CaptureRunStart();
    const int32_t total = merge->RecordCount();
    int32_t left = total;
    while (left > 0) {
      // Between two contacts: a stop signal ends the run here, through the exit chain.
      platform::StopIfSignalled();
      if (left % 256 == 0) {
        master->Flush();
        whole = Written(*master, "a flush failed") && whole;
      }
      if (left % 10 == 0) ProgressLine(left, total - left, total);
      // Only a record read from the database is added: after a failed read the buffer
      // holds no record of it.
      const bool read = merge->record_read;
      const bool added = read && master->AddFrom(*merge);
      if (added && merge->ReadNext()) {
        --left;
      } else {
        ShowMessage("Read or write failed", true);
        if (added || !read) {
          platform::ErrorLine("reading " + StoreNames(name).data + ": " +
                              EngineErrorText(merge->last_error, LastDosError));
        } else {
          platform::ErrorLine("adding to " + StoreNames(master->file_name).data + ": " +
                              EngineErrorText(master->last_error, LastDosError));
        }
        whole = false;
        left = 0;
      }
    }
    merge.reset();
    if (!master->is_open) {
      // No further database can be merged into it.
      TellNotReopened(*master, master_name);
      whole = false;
      break;
    }
    master->Flush();
    whole = Written(*master, "a flush failed") && whole;
  }
  if (master->is_open) whole = ShowCount(*master, master_name) && whole;
  const std::string written_name = master->file_name;
  const bool was_open = master->is_open;
  master.reset();
  // The close writes what the last flush left; the destructor's close is its last call.
  bool closed = true;
  if (was_open && !StoreOk) {
    platform::ErrorLine(StoreNames(written_name).data + ": not closed: " + EngineErrorText());
    closed = false;
  }
  Line("Thanks for using PALQUIN!");
  platform::HaltProgram(whole && closed ? kMergerDone : kMergerFailed);
}

}  // namespace dorvik
