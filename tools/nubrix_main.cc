// nubrix: writes and reads NUBRIX source databases (see nubrix.h).
#include <string>
#include <vector>

#include "platform/exit_chain.h"
#include "platform/program_output.h"
#include "tools/nubrix.h"

int main(int argc, char** argv) {
  dorvik::platform::StartProgramOutput("nubrix", dorvik::kNubrixFailed);
  std::vector<std::string> args(argv + 1, argv + argc);
  dorvik::platform::HaltProgram(dorvik::RunNubrix(args));
}
