// The console behaviour shared by the programs that write contact databases: the
// estimate of the time left, the "hh:mm:ss" formatting, the progress line rewritten in
// place, the console callbacks handed to the contact layer and the engine's rebuild,
// and the hook that paces retries of locked operations.
//
// Everything is written to standard output, every write checked (a failed one ends the
// program, platform/program_output.h). The progress lines start with a carriage return
// so that each one overwrites the last; clearing to the end of the line is an ANSI
// sequence, written only when the output is a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace dorvik {

// A moment: a day number (days from 1 January 1900) and seconds since midnight.
struct Moment {
  int32_t day = 0;
  int32_t seconds = 0;
};

// When the run began; the programs capture it with CaptureRunStart.
extern Moment RunStart;

// The moment a clock reading stands for (hundredths dropped).
Moment MomentOf(const platform::DateTime& time);
// The present moment, date and time of one clock reading.
Moment CurrentMoment();
void CaptureRunStart();

// The difference of two moments in whole days and remaining seconds (0 to 86399),
// taken in reverse when b is earlier than a, so that it is never negative.
struct MomentDifference {
  int64_t days = 0;
  int32_t seconds = 0;
};
MomentDifference DifferenceOf(Moment a, Moment b);

// Seconds still to go when done of total records took the time since start: the time
// per record so far times the records left, never negative. A done of 0 counts as 1.
int32_t TimeLeft(Moment start, int32_t done, int32_t total);

// Fills the runs of h, m and s in picture with the hours, minutes and seconds of
// seconds, each right-aligned with leading zeros, only its last digits when it has more
// than its run. Negative counts show as 0.
std::string FormatSeconds(std::string_view picture, int32_t seconds);

// "\rRecords left: N   Time left: hh:mm:ss " with the time left since RunStart.
void ProgressLine(int32_t records_left, int32_t done, int32_t total);

// --- Console callbacks of the contact layer and the rebuild.

// Ends the current line, then writes (for an error: a bell and "ERROR: ") text and a
// line end.
void ShowMessage(std::string_view text, bool is_error);
// Answers yes at once, showing nothing; the default answer is ignored.
bool ConfirmYes(std::string_view question, char default_answer);
// For every tenth record read (0 included): "\rREBUILDING Dorvik indexes.  Key -> K
// Read -> R  Written -> W", then clears the rest of the line. The record is not used.
void ShowRebuildProgress(uint16_t key_number, int32_t records_read, int32_t keys_written,
                         const uint8_t* record, uint16_t record_length);
// Ends the program with code; the exit procedures run as at any end.
[[noreturn]] void HaltWithCode(uint8_t code);

// The hook called after every attempt of an engine operation: waits 500 milliseconds
// when the attempt may succeed if tried again; gives up (true) only after waiting as long
// as waiting.h says.
bool WaitBeforeRetry();

}  // namespace dorvik
