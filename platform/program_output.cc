#include "platform/program_output.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/exit_chain.h"
#include "platform/platform.h"

namespace dorvik::platform {
namespace {

// Kept for the whole run; never destroyed, since the last exit procedure uses them.
std::string& ProgramName() {
  static auto* name = new std::string;
  return *name;
}
int failure_exit_code = 1;
bool output_failed = false;
Platform::OutputFault output_fault;

// The last exit procedure: standard output is closed, and a close that reports a
// failure (a file system that writes at the close) ends the run as a failed write.
void CloseOutput() {
  if (output_failed) return;
  if (::close(STDOUT_FILENO) == 0 || errno == EBADF || errno == EINTR) return;
  ErrorLine(std::string("standard output: ") + std::strerror(errno));
  std::fflush(nullptr);
  std::_Exit(failure_exit_code);
}

}  // namespace

void StartProgramOutput(std::string_view program, int failure_code) {
  ProgramName() = std::string(program);
  failure_exit_code = failure_code;
  // A closed pipe then fails the write (EPIPE), which ends the program through its exit
  // procedures instead of killing it in the middle of a change.
  std::signal(SIGPIPE, SIG_IGN);
  RegisterExitProcedure(CloseOutput);
}

bool WriteOutput(std::string_view text) {
  if (Os().ConsoleWrite(text)) return true;
  output_failed = true;
  output_fault = Os().LastOutputFault();
  return false;
}

void Output(std::string_view text) {
  // After a failure the program is ending: what its exit procedures write is dropped.
  if (output_failed) return;
  if (!WriteOutput(text)) EndAfterFailedOutput();
}

bool OutputFailed() {
  return output_failed;
}

void EndAfterFailedOutput(int code) {
  if (output_fault.reader_gone) HaltBySignal(SIGPIPE);
  ErrorLine("standard output: " + output_fault.reason);
  HaltProgram(code);
}

void EndAfterFailedOutput() {
  EndAfterFailedOutput(failure_exit_code);
}

void ErrorLine(std::string_view text) {
  std::string line = ProgramName().empty() ? std::string() : ProgramName() + ": ";
  line += text;
  line += '\n';
  static_cast<void>(Os().ErrorWrite(line));
}

}  // namespace dorvik::platform
