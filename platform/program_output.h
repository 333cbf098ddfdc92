// A program's standard output and error stream as a Linux user relies on them: every
// write to standard output is checked, so that a result cut short by a full disk or a
// device error never looks complete, and a reader that goes away (`| head`) ends the
// program quietly, after its exit procedures have closed its files.
//
// A program calls StartProgramOutput first, before its modules start. From then on a
// write to a pipe without a reader fails with a code instead of killing the process on
// the spot, and standard output is closed last at the end, its close checked too.
#pragma once

#include <string_view>

namespace dorvik::platform {

// The program's name (for "NAME: " in front of its messages) and the exit code of a
// failed write to standard output.
void StartProgramOutput(std::string_view program, int failure_code);

// Writes text to standard output; false when it did not all get through. The failure is
// kept for OutputFailed and EndAfterFailedOutput, which tells how it failed.
[[nodiscard]] bool WriteOutput(std::string_view text);
// Writes text to standard output; a failed write ends the program (EndAfterFailedOutput
// with the failure code), and nothing is written after it.
void Output(std::string_view text);
// Whether a write to standard output has failed.
bool OutputFailed();
// Ends the program after a failed write to standard output, once its exit procedures
// have run: by the pipe signal without a word when the reader went away (the shell sees
// 141), otherwise with "NAME: standard output: REASON" on the error stream and code.
[[noreturn]] void EndAfterFailedOutput(int code);
[[noreturn]] void EndAfterFailedOutput();

// Writes "NAME: text" and a line end on the error stream, as far as it takes it: a
// message that cannot be shown has nowhere else to go.
void ErrorLine(std::string_view text);

}  // namespace dorvik::platform
