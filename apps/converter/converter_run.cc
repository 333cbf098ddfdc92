#include "apps/converter/converter_run.h"

#include "apps/common/console.h"
#include "apps/common/waiting.h"
#include "apps/converter/command_line.h"
#include "apps/converter/record_mapping.h"
#include "contacts/contact_database.h"
#include "contacts/contact_record.h"
#include "contacts/open_loop.h"
#include "contacts/retry.h"
#include "engine/base/status.h"
#include "engine/shared/shared_store.h"
#include "engine/shared/startup.h"
#include "engine/store/store.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"
#include "source/keyfile.h"
#include "source/source_database.h"

namespace dorvik {
namespace {

void Line(std::string_view text) {
  platform::Os().ConsoleWrite(std::string(text) + "\n");
}

[[noreturn]] void End(int code) {
  platform::HaltProgram(code);
}

// Ends the current progress line, writes text as a line and ends with code 1.
[[noreturn]] void Fail(std::string_view text) {
  platform::Os().ConsoleWrite("\n");
  Line(text);
  End(kConverterFailed);
}

}  // namespace

void StartConverterModules() {
  EngineStartup();
  SourceLibraryStartup();
  ContactLayerStartup();
}

void RunConverter(std::span<const std::string> parameters) {
  Line(kConverterBanner);
  CaptureRunStart();
  ConverterCommandLine command = ReadConverterCommandLine(parameters);
  if (command.usage) {
    platform::Os().ConsoleWrite(std::string(UsageText()));
    End(kConverterFailed);
  }
  Line("Opening " + command.source_name + "...");
  if (!OpenSourceDatabase(SourceOpenName(command.source_name))) {
    Line("ERROR: does not exist or is not a NUBRIX file.");
    End(kConverterFailed);
  }
  std::string contact_name = command.contact_name;
  Line("Opening " + contact_name + "...");
  if (command.auto_save) Line("Auto save in effect for ZEMTRO file...");
  const ContactCallbacks callbacks{ConfirmYes, ShowMessage, ShowRebuildProgress, HaltWithCode};
  auto open_failed = [] {
    Line("ERROR: invalid filename or is not an ZEMTRO file.");
    if (!OpenFailureCause().empty()) ShowDetail(OpenFailureCause());
    End(kConverterFailed);
  };
  if (!OpenContactDatabase(contact_name, command.auto_save, callbacks)) open_failed();
  int32_t done = 0;
  const int32_t total = SourceRecordCount();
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
  // Every record of the source index is converted: the count serves the progress line,
  // and an index that ends before it is an error.
  while (true) {
    if (done % 256 == 0) FlushAllStores();
    if (done % 10 == 0) ProgressLine(total - done, done, total);
    if (!ReadNextSource(source)) {
      if (done < total) {
        Fail("Error occurred trying to read NUBRIX record #" + std::to_string(done));
      }
      break;
    }
    ConvertedFields(source, contact);
    if (AddContact(contact, &reference, WaitBeforeRetry) != 0) {
      Fail("Error occurred trying to write ZEMTRO record.");
    }
    ++done;
  }
  // A publication that another station refuses for a moment is tried again.
  do {
    UnlockAllStores();
  } while (!StoreOk && IsRetryable() && !WaitBeforeRetry());
  platform::Os().ConsoleWrite("\rTotal records processed: " + std::to_string(done) +
                              std::string(10, ' ') + "\n");
  Line("Closing NUBRIX file...");
  CloseSourceDatabase();
  Line("Closing ZEMTRO file...");
  if (!CloseContactDatabase()) Line("WARNING: could not close ZEMTRO database!");
  Line("Thanks for using ZEMTRO!");
  End(kConverterDone);
}

}  // namespace dorvik
