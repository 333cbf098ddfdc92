#include "source/fatal_error.h"

#include "platform/exit_chain.h"
#include "source/status.h"

namespace dorvik {
namespace {

using platform::Os;

bool in_handler = false;

// The window of a fatal source error: a box 70 wide and 5 high across the screen, 8 rows
// below the vertical centre, white on black with a white frame.
const ErrorWindow kFatalWindow = {5, 18, 75, 23, 15, 0, 15, kFatalWindowTitle};

// Screen colours 0..7 in the order of the PC text screen, as ANSI colour numbers.
constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::string Colours(int text, int background) {
  int fore = (text & 8) != 0 ? 90 + kAnsiColour[text & 7] : 30 + kAnsiColour[text & 7];
  int back =
      (background & 8) != 0 ? 100 + kAnsiColour[background & 7] : 40 + kAnsiColour[background & 7];
  return "\x1b[" + std::to_string(fore) + ";" + std::to_string(back) + "m";
}

std::string GoTo(int column, int row) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

std::string Repeat(const char* text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// The rectangle text goes into after a window is drawn.
struct Inner {
  int left, top, right, bottom;
};

// Clears the outer rectangle, draws the double-line frame and the title when the frame
// colour differs from the background, and leaves the text colours set.
std::string DrawWindow(const ErrorWindow& window, Inner* inner) {
  std::string out = Colours(window.text_colour, window.background);
  int width = window.right - window.left + 1;
  for (int row = window.top; row <= window.bottom; ++row) {
    out += GoTo(window.left, row) + std::string(static_cast<size_t>(width), ' ');
  }
  *inner = {window.left, window.top, window.right, window.bottom};
  if (window.frame_colour != window.background) {
    out += Colours(window.frame_colour, window.background);
    out += GoTo(window.left, window.top) + "╔" + Repeat("═", width - 2) + "╗";
    for (int row = window.top + 1; row < window.bottom; ++row) {
      out += GoTo(window.left, row) + "║" + GoTo(window.right, row) + "║";
    }
    out += GoTo(window.left, window.bottom) + "╚" + Repeat("═", width - 2) + "╝";
    int title_length = static_cast<int>(window.title.size());
    int column = width / 2 - (title_length + 2) / 2;
    out += Colours(15, window.background);
    out += GoTo(window.left + column - 1, window.top) + " " + window.title + " ";
    *inner = {window.left + 2, window.top + 1, window.right - 2, window.bottom};
    if (window.bottom - 1 >= window.top + 1) inner->bottom = window.bottom - 1;
  }
  out += Colours(window.text_colour, window.background);
  out += GoTo(inner->left, inner->top);
  return out;
}

std::string ErrorLine(int error) {
  return std::to_string(error) + ": " + kFatalExplanation;
}

}  // namespace

std::string FatalReportText(int error, const std::string& file_name, int32_t record,
                            const platform::DateTime& now) {
  auto n = [](int value) { return std::to_string(value); };
  std::string text = "Ledger Keyfile Fatal Error generated at  " + n(now.hour) + ":" +
                     n(now.minute) + ":" + n(now.second) + " " + n(now.month) + "/" + n(now.day) +
                     "/" + n(now.year) + "\r\n";
  text += "\r\n";
  text += "Error " + ErrorLine(error) + "\r\n";
  text += "\r\n";
  if (!file_name.empty()) {
    text += "File: " + file_name + "\r\n";
    text += "Record: " + std::to_string(record) + "\r\n";
  }
  return text;
}

bool WriteFatalReport(int error, const std::string& file_name, int32_t record) {
  std::string text = FatalReportText(error, file_name, record, Os().Now());
  platform::Handle handle = platform::kNoHandle;
  if (Os().Create(kFatalReportName, &handle) != platform::kDosOk) return false;
  uint32_t written = 0;
  uint16_t code = Os().Write(handle, text.data(), static_cast<uint32_t>(text.size()), &written);
  bool complete = code == platform::kDosOk && written == text.size();
  if (Os().Close(handle) != platform::kDosOk) complete = false;
  return complete;
}

std::string FatalWindowText(int error, bool report_written, bool terminal) {
  std::string outcome = report_written ? kFatalReportWritten : kFatalReportNotWritten;
  if (!terminal) {
    return "\n" + kFatalWindow.title + "\n" + ErrorLine(error) + "\n" + outcome + "\n";
  }
  Inner inner{};
  std::string out = DrawWindow(kFatalWindow, &inner);
  int inner_width = inner.right - inner.left + 1;
  int column = inner_width / 2 - static_cast<int>(outcome.size()) / 2;
  out += GoTo(inner.left + 1, inner.top + 1) + ErrorLine(error);
  out += GoTo(inner.left + column - 1, inner.top + 3) + outcome;
  return out;
}

void ResetSourceFatalState() {
  in_handler = false;
}

void SourceFatalError(int32_t record, const std::string& file_name) {
  // The hook itself failed: end at once.
  if (in_handler) platform::HaltProgram(kSourceFatalExitCode);
  int error = SourceError;
  Os().ConsoleWrite("\a");
  bool written = WriteFatalReport(error, file_name, record);
  bool terminal = Os().OutputIsTerminal();
  Os().ConsoleWrite(FatalWindowText(error, written, terminal));
  if (Os().InputIsTerminal()) Os().ReadKey();
  // Back to the whole screen: intensity and blink cleared (the colours stay), cursor at
  // the start of row 24, that line cleared.
  if (terminal) Os().ConsoleWrite("\x1b[22;25m" + GoTo(1, 24) + "\x1b[K");
  if (SourceFatalHook != nullptr) {
    in_handler = true;
    SourceFatalHook();
    in_handler = false;  // a hook that leaves by unwinding never gets here
  }
  platform::HaltProgram(kSourceFatalExitCode);
}

}  // namespace dorvik
