// ssninit: switches the executables of the suite from five to six contact-database keys.
// "--help", "-h" or "/?" as the first argument shows what it does and changes no file; any
// other argument is a mistake that patches nothing.
#include <string>

#include "apps/patcher/patcher.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc > 1 && dorvik::AsksForHelp(argv[1])) dorvik::platform::HaltProgram(dorvik::ShowHelp());
  if (argc > 1) {
    // The patch changes every program of the suite it finds: it runs only when asked for
    // exactly as documented, never because of a mistyped option.
    dorvik::platform::Os().ErrorWrite("ssninit: unknown argument " + std::string(argv[1]) +
                                      "; ssninit takes no arguments (ssninit --help tells "
                                      "what it does); nothing was patched\n");
    dorvik::platform::HaltProgram(1);
  }
  dorvik::platform::HaltProgram(dorvik::RunPatcher());
}
