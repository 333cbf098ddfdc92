#include "apps/common/console.h"

#include <limits>
#include <type_traits>
#include <utility>

#include "apps/common/waiting.h"
#include "contacts/callbacks.h"
#include "contacts/retry.h"
#include "platform/exit_chain.h"
#include "platform/program_output.h"

namespace dorvik {

// The console callbacks are what the contact layer and the engine ask for.
static_assert(std::is_same_v<decltype(&ShowMessage), MessageHook>);
static_assert(std::is_same_v<decltype(&ConfirmYes), ConfirmHook>);
static_assert(std::is_same_v<decltype(&ShowRebuildProgress), RebuildProgressProc>);
static_assert(std::is_same_v<decltype(&WaitBeforeRetry), AttemptHook>);
static_assert(std::is_same_v<decltype(&HaltWithCode), HaltProc>);

namespace {

constexpr int32_t kSecondsPerDay = 86400;
constexpr char kClearToEndOfLine[] = "\x1b[K";

platform::Platform& Console() {
  return platform::Os();
}

}  // namespace

Moment RunStart;

Moment MomentOf(const platform::DateTime& time) {
  return {platform::DayNumber(time.year, time.month, time.day),
          time.hour * 3600 + time.minute * 60 + time.second};
}

// One clock reading gives both the date and the time, so that a run started at midnight
// cannot pair the old date with the new time.
Moment CurrentMoment() {
  return MomentOf(platform::Os().Now());
}

void CaptureRunStart() {
  RunStart = CurrentMoment();
}

MomentDifference DifferenceOf(Moment a, Moment b) {
  if (b.day < a.day || (b.day == a.day && b.seconds < a.seconds)) std::swap(a, b);
  MomentDifference d;
  d.days = int64_t{b.day} - a.day;
  int32_t later = b.seconds;
  if (later < a.seconds) {
    d.days -= 1;
    later += kSecondsPerDay;
  }
  d.seconds = later - a.seconds;
  return d;
}

int32_t TimeLeft(Moment start, int32_t done, int32_t total) {
  if (done == 0) done = 1;
  const MomentDifference d = DifferenceOf(start, CurrentMoment());
  const int64_t elapsed = d.days * kSecondsPerDay + d.seconds;
  // Elapsed seconds times the total overflow 32 bits on long runs over many records;
  // with a 64-bit mantissa the estimate stays right for any run.
  const long double product = static_cast<long double>(elapsed) * total;
  const long double estimate = product / done - static_cast<long double>(elapsed);
  if (estimate < 1) return 0;
  if (estimate >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(estimate);
}

std::string FormatSeconds(std::string_view picture, int32_t seconds) {
  const int64_t count = seconds < 0 ? 0 : seconds;
  // Minutes and seconds are always right; the hours show as many digits as their run
  // has room for (the last two in "hh:mm:ss").
  const int64_t hours = count / 3600;
  const int64_t minutes = count % 3600 / 60;
  const int64_t secs = count % 60;
  std::string text(picture);
  for (size_t i = 0; i < text.size();) {
    const char letter = text[i];
    if (letter != 'h' && letter != 'm' && letter != 's') {
      ++i;
      continue;
    }
    size_t run = 1;
    while (i + run < text.size() && text[i + run] == letter) ++run;
    std::string digits = std::to_string(letter == 'h' ? hours : letter == 'm' ? minutes : secs);
    if (digits.size() > run) digits.erase(0, digits.size() - run);
    digits.insert(0, run - digits.size(), '0');
    text.replace(i, run, digits);
    i += run;
  }
  return text;
}

void ProgressLine(int32_t records_left, int32_t done, int32_t total) {
  platform::Output("\rRecords left: " + std::to_string(records_left) + "   Time left: " +
                   FormatSeconds("hh:mm:ss", TimeLeft(RunStart, done, total)) + " ");
}

void ShowMessage(std::string_view text, bool is_error) {
  std::string line = "\n";
  if (is_error) line += "\aERROR: ";
  line += text;
  line += '\n';
  platform::Output(line);
}

bool ConfirmYes(std::string_view /*question*/, char /*default_answer*/) {
  return true;
}

void ShowRebuildProgress(uint16_t key_number, int32_t records_read, int32_t keys_written,
                         const uint8_t* /*record*/, uint16_t /*record_length*/) {
  if (records_read % 10 != 0) return;
  std::string line = "\rREBUILDING Dorvik indexes.  Key -> " + std::to_string(key_number) +
                     "  Read -> " + std::to_string(records_read) + "  Written -> " +
                     std::to_string(keys_written);
  if (Console().OutputIsTerminal()) line += kClearToEndOfLine;
  platform::Output(line);
}

void HaltWithCode(uint8_t code) {
  platform::HaltProgram(code);
}

bool WaitBeforeRetry() {
  return PaceBusyRetry();
}

}  // namespace dorvik
