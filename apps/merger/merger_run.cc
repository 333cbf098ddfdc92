#include "apps/merger/merger_run.h"

#include "apps/common/console.h"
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

namespace dorvik {
namespace {

constexpr uint8_t kAbortCode = 1;

void Line(std::string_view text) {
  platform::Os().ConsoleWrite(std::string(text) + "\n");
}

// Ends the run: a line end, the reason, and the reason code as exit code (the exit
// procedures close every open store).
[[noreturn]] void Abort(uint8_t code) {
  platform::Os().ConsoleWrite("\nPALQUIN ABORTED: Reason code " + std::to_string(code) + "\n");
  platform::HaltProgram(code);
}

void AbortHook(uint8_t code) {
  Abort(code);
}

const ContactHooks kHooks{ConfirmYes,      AbortHook,   kAbortCode,
                          WaitBeforeRetry, ShowMessage, ShowRebuildProgress};

std::string Parameter(std::span<const std::string> parameters, size_t n) {
  return n <= parameters.size() ? parameters[n - 1] : std::string();
}

void ShowCount(ContactDatabase& master) {
  ShowMessage(
      "Master database contains " + std::to_string(master.RecordCount()) + " records right now...",
      false);
}

}  // namespace

std::vector<std::string> MergerHelpLines() {
  const std::string indent(15, ' ');
  const std::string title = "  PALQUIN version 1.0 for Linux  ";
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
  EngineStartup();
  ContactLayerStartup();
}

void RunMerger(std::span<const std::string> parameters) {
  SelectNetwork(NetworkKind() != 0);
  Line(kMergerBanner);
  if (Parameter(parameters, 2).empty()) {
    if (platform::Os().OutputIsTerminal()) platform::Os().ConsoleWrite("\x1b[2J\x1b[H");
    for (const std::string& line : MergerHelpLines()) Line("  " + line);
    platform::HaltProgram(0);
  }
  const std::string master_name = Parameter(parameters, 1);
  std::unique_ptr<ContactDatabase> master = ContactDatabase::Open(master_name, true, kHooks);
  if (master == nullptr) {
    if (!OpenFailureCause().empty()) ShowDetail(OpenFailureCause());
    Abort(kAbortCode);
  }
  ShowCount(*master);
  master->flush_after_add = false;
  for (size_t p = 2; !Parameter(parameters, p).empty(); ++p) {
    const std::string name = Parameter(parameters, p);
    // The same files opened twice in one program would be two views of one store, each
    // changing pages behind the other's back: a database is never merged into itself.
    if (platform::Os().SameFile(StoreNames(master->file_name).data, StoreNames(name).data)) {
      ShowMessage(name + " is the master database; it is not merged into itself", true);
      continue;
    }
    std::unique_ptr<ContactDatabase> merge = ContactDatabase::Open(name, true, kHooks);
    if (merge == nullptr) {
      ShowMessage("Could not open " + name, true);
      if (!OpenFailureCause().empty()) ShowDetail(OpenFailureCause());
      continue;
    }
    ShowMessage("Appending records from " + name, false);
    CaptureRunStart();
    const int32_t total = merge->RecordCount();
    int32_t left = total;
    while (left > 0) {
      if (left % 256 == 0) master->Flush();
      if (left % 10 == 0) ProgressLine(left, total - left, total);
      // Only a record read from the database is added: after a failed read the buffer
      // holds no record of it.
      if (merge->record_read && master->AddFrom(*merge) && merge->ReadNext()) {
        --left;
      } else {
        ShowMessage("Read or write failed", true);
        left = 0;
      }
    }
    merge.reset();
    master->Flush();
  }
  ShowCount(*master);
  master.reset();
  Line("Thanks for using PALQUIN!");
  platform::HaltProgram(0);
}

}  // namespace dorvik
