// Stop signals: Ctrl-C (SIGINT), SIGTERM and SIGHUP end a program through the exit chain,
// so that its stores are flushed and closed properly, instead of killing it wherever it
// is. A signal only leaves a mark; the program ends at its next safe point (between two
// contacts, or while it waits), where no change is half made. A second signal while the
// program is ending changes nothing: the close is never cut short.
#pragma once

namespace dorvik::platform {

// Installs the handler for SIGINT, SIGTERM and SIGHUP. Safe to call more than once.
void InstallStopSignals();
// The stop signal that arrived and has not been acted on yet (0: none).
int PendingStopSignal();
// At a safe point: when a stop signal arrived, writes one line on standard error naming
// it, then ends the program through the exit chain with code 128 + the signal's number
// (the shell's convention for a program ended by a signal). Otherwise returns.
void StopIfSignalled();
// Forgets a pending stop signal (tests).
void ClearStopSignal();

}  // namespace dorvik::platform
