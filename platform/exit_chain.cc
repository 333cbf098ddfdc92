#include "platform/exit_chain.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace dorvik::platform {
namespace {

std::vector<ExitProcedure>& Chain() {
  static std::vector<ExitProcedure> chain;
  return chain;
}

bool at_exit_installed = false;

void RunAtExit() {
  RunExitProcedures();
}

}  // namespace

void RegisterExitProcedure(ExitProcedure procedure) {
  if (!at_exit_installed) {
    at_exit_installed = true;
    std::atexit(RunAtExit);
  }
  Chain().push_back(procedure);
}

void UnregisterExitProcedure(ExitProcedure procedure) {
  auto& chain = Chain();
  for (auto it = chain.begin(); it != chain.end(); ++it) {
    if (*it == procedure) {
      chain.erase(it);
      return;
    }
  }
}

void RunExitProcedures() {
  auto& chain = Chain();
  // Each procedure is taken off before it runs, so a halt from inside one cannot run it
  // a second time.
  while (!chain.empty()) {
    ExitProcedure procedure = chain.back();
    chain.pop_back();
    procedure();
  }
}

void HaltProgram(int code) {
  RunExitProcedures();
  std::fflush(nullptr);
  std::exit(code);
}

}  // namespace dorvik::platform
