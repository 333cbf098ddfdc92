// ssninit: switches the executables of the suite from five to six contact-database keys.
// "--help", "-h" or "/?" as the first argument shows what it does and changes no file, as
// "--version" shows the version; any other argument is a mistake that patches nothing.
#include <string>

#include "apps/common/doors.h"
#include "apps/patcher/patcher.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"
#include "platform/program_output.h"

int main(int argc, char** argv) {
  namespace platform = dorvik::platform;
  platform::StartProgramOutput("ssninit", dorvik::kExitDiskWrite);
  int code = 0;
  if (argc > 1 && dorvik::AsksForHelp(argv[1])) {
    code = dorvik::ShowHelp();
  } else if (argc > 1 && dorvik::DoorOf(argv[1]) == dorvik::Door::kVersion) {
    code = platform::WriteOutput(dorvik::VersionLine("ssninit")) ? 0 : dorvik::kExitDiskWrite;
  } else if (argc > 1) {
    // The patch changes every program of the suite it finds: it runs only when asked for
    // exactly as documented, never because of a mistyped option.
    platform::Os().ErrorWrite("ssninit: unknown argument " + std::string(argv[1]) +
                              "; ssninit takes no arguments (ssninit --help tells what it "
                              "does); nothing was patched\n");
    code = 1;
  } else {
    code = dorvik::RunPatcher();
  }
  // A line that could not be written ended the run; the end tells why.
  if (platform::OutputFailed()) platform::EndAfterFailedOutput(code);
  platform::HaltProgram(code);
}
