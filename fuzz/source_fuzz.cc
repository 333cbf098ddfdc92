// Fuzz target: a NUBRIX source database made of outside bytes (the data file and the index
// file together). It is opened, counted and read in key order to its end, as the
// converter reads it. A damaged file must end in the fatal report with its number, never
// in a crash, a hang or a read outside a buffer; the report's hook leaves by unwinding so
// that the next input can run.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/fault_platform.h"
#include "source/fatal_error.h"
#include "source/keyfile.h"
#include "source/source_database.h"
#include "source/status.h"

namespace {

struct FatalReport {};

std::string directory;
dorvik::platform::FaultPlatform* quiet = nullptr;

void Setup() {
  // The fatal report file goes to the current directory, not here.
  directory = dorvik::fuzz::MakeScratchDirectory();
  quiet = new dorvik::platform::FaultPlatform;
  quiet->CaptureConsole(true);
  quiet->SetTerminals(false, false);
  dorvik::platform::SetOs(quiet);
  dorvik::SourceLibraryStartup();
  dorvik::SourceFatalHook = [] { throw FatalReport{}; };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  if (size < 2) return 0;
  size_t data_size = std::min(static_cast<size_t>(data[0] | data[1] << 8), size - 2);
  dorvik::fuzz::WriteInputFile(directory, "S.DAT", data + 2, data_size);
  dorvik::fuzz::WriteInputFile(directory, "S.IXN", data + 2 + data_size, size - 2 - data_size);
  quiet->ClearConsole();
  try {
    if (dorvik::OpenSourceDatabase(directory + "/S", dorvik::SourceAccess::kReadOnly)) {
      dorvik::SourceRecordCount();
      dorvik::SourceRecordBuffer record{};
      for (int i = 0; i < 100000 && dorvik::ReadNextSource(record); ++i) {
      }
    }
  } catch (const FatalReport&) {
    dorvik::ResetSourceFatalState();
  }
  dorvik::CloseSourceDatabase();
  return 0;
}
