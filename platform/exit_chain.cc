#include "platform/exit_chain.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

namespace dorvik::platform {
namespace {

// The chain and everything its procedures touch are never destroyed: the chain runs from
// an atexit handler, which may come after the destruction of function-local statics
// built later than its registration.
std::vector<ExitProcedure>& Chain() {
  static auto* chain = new std::vector<ExitProcedure>;
  return *chain;
}

bool at_exit_installed = false;

void RunAtExit() {
  RunExitProcedures();
}

// A run-time error (an exception nobody caught) ends the program like a halt: the chain
// runs, so open stores are closed, and the exit code tells the error.
[[noreturn]] void RunAtTerminate() {
  RunExitProcedures();
  std::fflush(nullptr);
  std::_Exit(kRunTimeErrorExitCode);
}

}  // namespace

void RegisterExitProcedure(ExitProcedure procedure) {
  if (!at_exit_installed) {
    // A refused registration is tried again with the next procedure.
    at_exit_installed = std::atexit(RunAtExit) == 0;
    std::set_terminate(RunAtTerminate);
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

void HaltBySignal(int signal) {
  RunExitProcedures();
  std::fflush(nullptr);
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(signal);
  // A signal whose default action does not end the process: the code a shell shows.
  std::_Exit(128 + signal);
}

}  // namespace dorvik::platform
