// ssninit: switches the executables of the suite from five to six contact-database keys.
// "--help", "-h" or "/?" as the first argument shows what it does and changes no file; any
// other argument is ignored.
#include "apps/patcher/patcher.h"
#include "platform/exit_chain.h"

int main(int argc, char** argv) {
  if (argc > 1 && dorvik::AsksForHelp(argv[1])) dorvik::platform::HaltProgram(dorvik::ShowHelp());
  dorvik::platform::HaltProgram(dorvik::RunPatcher());
}
