// ssninit: switches the executables of the suite from five to six contact-database keys.
// It takes no arguments; any given are ignored.
#include "apps/patcher/patcher.h"
#include "platform/exit_chain.h"

int main() {
  dorvik::platform::HaltProgram(dorvik::RunPatcher());
}
