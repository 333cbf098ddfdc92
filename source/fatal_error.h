// The end of every fatal failure of the source-format library: a beep, the report file
// "LKFATAL.ERR" in the current directory, the error window (framed on a terminal, plain
// lines otherwise), a key wait when input is a terminal, one call of SourceFatalHook,
// and the end of the program with kSourceFatalExitCode through the exit chain.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace dorvik {

inline constexpr char kFatalReportName[] = "LKFATAL.ERR";
inline constexpr char kFatalExplanation[] =
    "Run LKBuild without the /E- option for debugging info.";
inline constexpr char kFatalReportWritten[] = "See LKFATAL.ERR for more information";
inline constexpr char kFatalReportNotWritten[] = "Could not create error file LKFATAL.ERR";
inline constexpr char kFatalWindowTitle[] = "Ledger Keyfile Error";
// The exit code after a fatal failure: the run did not do its work, so it must not end
// with 0, which tells a calling script that it succeeded.
inline constexpr int kSourceFatalExitCode = 1;

// The bytes of the report file for error at time now; the "File: " and "Record: " lines
// only when file_name is not empty.
std::string FatalReportText(int error, const std::string& file_name, int32_t record,
                            const platform::DateTime& now);

// Creates "LKFATAL.ERR" anew and writes the report; true when the whole report is on
// disk (a failed or short write counts as not created).
bool WriteFatalReport(int error, const std::string& file_name, int32_t record);

// A text window of the 80 x 25 screen: outer rectangle, colours and title.
struct ErrorWindow {
  int left, top, right, bottom;
  int text_colour, background, frame_colour;
  std::string title;
};

// What the console shows for the error window: on a terminal the drawn window with its
// texts placed (ANSI sequences, box-drawing characters), otherwise the texts as plain
// lines. The key wait and the restoring of the screen are not part of it.
std::string FatalWindowText(int error, bool report_written, bool terminal);

// Reports SourceError for record of the file named file_name (empty: no file) and ends
// the program. Entered again from the hook, it ends the program at once.
[[noreturn]] void SourceFatalError(int32_t record, const std::string& file_name);
// Forgets that a fatal report is under way: for a caller whose hook left the report by
// unwinding (a fuzz target that goes on with its next input).
void ResetSourceFatalState();

}  // namespace dorvik
