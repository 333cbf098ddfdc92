#include "platform/stop_signals.h"

#include <signal.h>

#include <string>

#include "platform/exit_chain.h"
#include "platform/platform.h"

namespace dorvik::platform {
namespace {

volatile sig_atomic_t pending_signal = 0;
bool stopping = false;

void NoteStopSignal(int signal_number) {
  // The first signal counts; later ones while it waits for a safe point change nothing.
  if (pending_signal == 0) pending_signal = signal_number;
}

}  // namespace

void InstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = NoteStopSignal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls resume: a wait or a transfer is not cut short by the mark.
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signal_number, &action, nullptr);
  }
}

int PendingStopSignal() {
  return pending_signal;
}

void StopIfSignalled() {
  const int signal_number = pending_signal;
  if (signal_number == 0 || stopping) return;
  stopping = true;
  const char* name = signal_number == SIGINT    ? "SIGINT"
                     : signal_number == SIGTERM ? "SIGTERM"
                     : signal_number == SIGHUP  ? "SIGHUP"
                                                : "a signal";
  std::string line = "Stopped by " + std::string(name) + "; closing the files properly.\n";
  // A failed write changes nothing about the stop.
  Os().ErrorWrite(line);
  HaltProgram(128 + signal_number);
}

void ClearStopSignal() {
  pending_signal = 0;
}

}  // namespace dorvik::platform
