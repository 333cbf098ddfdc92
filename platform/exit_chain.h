// The chain of exit procedures. Every module that needs a last word at program end
// registers one; they run in reverse order of registration, exactly once, at every end
// of the program: return from main, std::exit, a halt with an exit code, a fatal source
// error, a run-time error (an exception nobody caught).
#pragma once

namespace dorvik::platform {

using ExitProcedure = void (*)();

// Exit code of a program ended by a run-time error (an exception nobody caught), after
// the chain has run.
inline constexpr int kRunTimeErrorExitCode = 255;

// Puts procedure at the front of the chain (it runs before those registered earlier).
void RegisterExitProcedure(ExitProcedure procedure);
// Removes a procedure that has not run yet (a module that shuts down early).
void UnregisterExitProcedure(ExitProcedure procedure);
// Runs the chain now; later calls (and the end of the process) find it empty.
void RunExitProcedures();
// Runs the chain, flushes the console and ends the process with code.
[[noreturn]] void HaltProgram(int code);
// Runs the chain, flushes the console and ends the process by the signal, with its
// default action, so that the parent sees the conventional end (a shell: 128 + signal).
[[noreturn]] void HaltBySignal(int signal);

}  // namespace dorvik::platform
