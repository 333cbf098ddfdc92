#include "apps/converter/converter_run.h"

#include <algorithm>

#include "apps/common/console.h"
#include "apps/common/database_guard.h"
#include "apps/common/doors.h"
#include "apps/common/error_text.h"
#include "apps/common/repair_report.h"
#include "apps/common/waiting.h"
#include "apps/converter/command_line.h"
#include "apps/converter/record_mapping.h"
#include "contacts/contact_database.h"
#include "contacts/contact_record.h"
#include "contacts/open_loop.h"
#include "contacts/retry.h"
#include "engine/base/status.h"
#include "engine/files/files.h"
#include "engine/shared/shared_store.h"
#include "engine/shared/startup.h"
#include "engine/store/store.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"
#include "platform/program_output.h"
#include "platform/stop_signals.h"
#include "source/keyfile.h"
#include "source/source_database.h"
#include "source/status.h"

namespace dorvik {
namespace {

constexpr char kHelp[] =
    "Usage: zemtro SOURCE CONTACTS [/S]\n"
    "       zemtro ?\n"
    "       zemtro --help | -h | --version\n"
    "\n"
    "Converts the NUBRIX source database SOURCE (SOURCE.DAT and SOURCE.IXN) into the\n"
    "Dorvik contact database CONTACTS (CONTACTS.DAT, CONTACTS.IX and CONTACTS.DIA): every\n"
    "source record, in the order of the source index, becomes a contact with all its\n"
    "keys. An extension given with either name is ignored. A contact database that does\n"
    "not exist is made; one that was not closed properly is rebuilt, a damaged one is\n"
    "reorganised.\n"
    "\n"
    "  /S   save mode (also /s, -S, /SAVE ...): every contact and its keys are journalled\n"
    "       and committed or rolled back as a whole\n"
    "  ?    shows the usage screen of the original program\n"
    "\n"
    "The screen (banner, progress line, totals) goes to standard output; where one of its\n"
    "messages hides the cause, a line on standard error tells it.\n"
    "\n"
    "Exit codes: 0 done; 1 wrong use, a database that does not open, a source record\n"
    "that cannot be read (or a damaged source: see LKFATAL.ERR), a contact that cannot\n"
    "be written, a contact database that could not be closed, output that could not be\n"
    "written; 2 no memory for the page pool or the section buffer; 6 too many open files.\n";

// The contact database being worked on, for the detail of a halt.
std::string halting_name;

void Line(std::string_view text) {
  platform::Output(std::string(text) + "\n");
}

[[noreturn]] void End(int code) {
  platform::HaltProgram(code);
}

// Ends the current progress line, writes text as a line, the cause of the failure on
// the error stream, and ends with code 1.
[[noreturn]] void Fail(std::string_view text, const std::string& cause) {
  platform::Output("\n");
  Line(text);
  platform::ErrorLine(cause);
  End(kConverterFailed);
}

// The contact layer's halt, with the cause its exit code alone does not tell.
void HaltWithCause(uint8_t code) {
  if (code == kConverterTooManyFiles) {
    platform::ErrorLine(halting_name + ": too many open files");
  } else if (code == kConverterNoSectionBuffer) {
    platform::ErrorLine("not enough memory for the page pool and the section buffer");
  }
  HaltWithCode(code);
}

// Why the contact database name (given as the user wrote it) did not open, after the open
// loop gave up.
std::string ContactOpenFailure(const std::string& name, const std::string& given) {
  if (!ContactNameUsable(name)) {
    return given + ": not a database name (its last part is empty or starts with a dot)";
  }
  return OpenFailureText(name);
}

// The records the run converts: the source's record count is one less than the records
// its data file holds (none: -1).
int32_t RecordsToConvert() {
  return static_cast<int32_t>(std::clamp<int64_t>(int64_t{SourceRecordCount()} + 1, 0, INT32_MAX));
}

}  // namespace

void StartConverterModules() {
  platform::StartProgramOutput("zemtro", kConverterFailed);
  platform::InstallStopSignals();
  EngineStartup();
  SourceLibraryStartup();
  ContactLayerStartup();
}

void RunConverter(std::span<const std::string> parameters) {
  if (!parameters.empty()) {
    const Door door = DoorOf(parameters[0]);
    if (door == Door::kHelp) platform::Output(kHelp);
    if (door == Door::kVersion) platform::Output(VersionLine("zemtro"));
    if (door != Door::kNone) End(kConverterDone);
  }
  Line(kConverterBanner);
  CaptureRunStart();
  ConverterCommandLine command = ReadConverterCommandLine(parameters);
  if (command.usage) {
    platform::Output(UsageText());
    // "?" asks for the screen; a name left out is a mistake.
    if (parameters.size() >= 1 && parameters[0] == "?") End(kConverterDone);
    platform::ErrorLine(std::string(parameters.empty() ? "the source and the contact database are"
                                                       : "the contact database is") +
                        " missing; try 'zemtro --help'");
    End(kConverterFailed);
  }
  Line("Opening " + command.source_name + "...");
  const std::string source_open = SourceOpenName(command.source_name);
  if (!KeptApartFromSources("zemtro", command.contact_name,
                            {source_open + ".DAT", source_open + ".IXN"})) {
    Line("ERROR: invalid filename or is not an ZEMTRO file.");
    End(kConverterFailed);
  }
  // A fatal failure of the source library ends the run with the library's own screen;
  // the line after it tells what its number means.
  static std::string fatal_source;
  fatal_source = source_open;
  SourceFatalHook = [] {
    platform::ErrorLine(fatal_source + ": " + SourceErrorText(SourceError) +
                        "; the conversion stopped");
  };
  if (!OpenSourceDatabase(source_open)) {
    const int16_t error = SourceError;
    Line("ERROR: does not exist or is not a NUBRIX file.");
    platform::ErrorLine(SourceFileNotOpened() + ": " + SourceErrorText(error));
    End(kConverterFailed);
  }
  std::string contact_name = command.contact_name;
  Line("Opening " + contact_name + "...");
  if (command.auto_save) Line("Auto save in effect for ZEMTRO file...");
  halting_name = StoreNames(contact_name).data;
  if (!PrepareDatabaseForWriting("zemtro", contact_name)) {
    Line("ERROR: invalid filename or is not an ZEMTRO file.");
    ReportFailedRepair("zemtro", contact_name);
    End(kConverterFailed);
  }
  const ContactCallbacks callbacks{ConfirmYes, ShowMessage, ShowRebuildProgress, HaltWithCause};
  auto open_failed = [&] {
    const SavedStatus status;
    Line("ERROR: invalid filename or is not an ZEMTRO file.");
    status.Restore();
    TellOpenFailure("zemtro", contact_name, ContactOpenFailure(contact_name, parameters[1]));
    End(kConverterFailed);
  };
  if (!OpenContactDatabase(contact_name, command.auto_save, callbacks)) open_failed();
  int32_t done = 0;
  // The source's count is one less than its records (the count a DOS run went by): the
  // run converts every record of the index, and the progress line counts down to 0.
  const int32_t counted = SourceRecordCount();
  const int32_t total = RecordsToConvert();
  ContactRecord contact(kConverterRecordSize);
  ResetContactRecord(contact);
  // Another station may hold the store for a while: the lock is tried again (a failure
  // shows as a failed write of the first contact). A store that a station left inside a
  // change is opened again, which repairs it; should that open fail, the run ends as a
  // failed open does.
  if (!LockContactDatabase(contact_name, command.auto_save, callbacks, WaitBeforeRetry) &&
      !IsOpenStore(ContactStore)) {
    open_failed();
  }
  SourceRecordBuffer source{};
  DataReference reference = 0;
  while (true) {
    // Between two contacts: a stop signal ends the run here, through the exit chain, so
    // the database is flushed and closed properly.
    platform::StopIfSignalled();
    if (done % 256 == 0) FlushAllStores();
    if (done % 10 == 0) ProgressLine(total - done, done, total);
    if (!ReadNextSource(source)) {
      // An index that ends before the count is an error; one more record than the count
      // is what a sound source holds.
      if (done < counted) {
        Fail("Error occurred trying to read NUBRIX record #" + std::to_string(done),
             command.source_name + ".IXN: the index ends after " + std::to_string(done) +
                 " records; the data file holds " + std::to_string(total));
      }
      // The last line shown says what is left: nothing, after a sound run.
      if (done % 10 != 0) ProgressLine(total - done, done, total);
      break;
    }
    ConvertedFields(source, contact);
    if (int16_t error = AddContact(contact, &reference, WaitBeforeRetry); error != 0) {
      Fail("Error occurred trying to write ZEMTRO record.",
           StoreNames(contact_name).data + ": " + EngineErrorText(error, LastDosError));
    }
    ++done;
  }
  // A publication that another station refuses for a moment is tried again.
  do {
    UnlockAllStores();
  } while (!StoreOk && IsRetryable() && !WaitBeforeRetry());
  platform::Output("\rTotal records processed: " + std::to_string(done) + std::string(10, ' ') +
                   "\n");
  Line("Closing NUBRIX file...");
  CloseSourceDatabase();
  Line("Closing ZEMTRO file...");
  if (!CloseContactDatabase()) {
    // The close writes what is left of the run: a close that failed may have lost it.
    const SavedStatus status;
    Line("WARNING: could not close ZEMTRO database!");
    Line("Thanks for using ZEMTRO!");
    status.Restore();
    platform::ErrorLine(StoreNames(contact_name).data + ": not closed: " + EngineErrorText());
    End(kConverterFailed);
  }
  Line("Thanks for using ZEMTRO!");
  End(kConverterDone);
}

}  // namespace dorvik
