/*
 * Tests the fatal-error path: FatalReportText builds the CRLF text of the LKFATAL.ERR report,
 * FatalWindowText builds the console message as plain lines or as an ANSI-positioned framed
 * window, and SourceFatalError writes the report, shows the message after a bell and ends the
 * program. Because SourceFatalError ends the process, each call runs through RunInChild, where a
 * FaultPlatform sets the clock, injects failures, terminals and keys, and returns the exit code
 * and console output. Each test sets the global SourceError before the call, and the report
 * carries that code.
 */
#include "source/fatal_error.h"

#include <string>

#include "gtest/gtest.h"
#include "platform/exit_chain.h"
#include "platform/fault_platform.h"
#include "platform/test_support.h"
#include "source/status.h"
#include "source/test_fixture.h"

namespace dorvik {
namespace {

using platform::DateTime;
using platform::FaultPlatform;
using platform::Op;
using source_testing::ChildOutcome;
using source_testing::RunInChild;
using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

// The report prints these fields as hour:minute:second month/day/year with no zero padding, so 9,
// 5, 30 and 3/7/2024 appear as 9:5:30 3/7/2024.
const DateTime kWhen = {2024, 3, 7, 9, 5, 30, 0};

TEST(FatalReportTest, BytesWithAndWithoutFileName) {
  // With a file name the report ends with a File line and a Record line, even when the record is
  // 0.
  EXPECT_EQ(FatalReportText(1003, "C:\\DATA\\CUST.DAT", 0, kWhen),
            "Ledger Keyfile Fatal Error generated at  9:5:30 3/7/2024\r\n"
            "\r\n"
            "Error 1003: Run LKBuild without the /E- option for debugging info.\r\n"
            "\r\n"
            "File: C:\\DATA\\CUST.DAT\r\n"
            "Record: 0\r\n");
  // With an empty file name the report stops after the blank line that follows the error line, and
  // the record number is not printed.
  EXPECT_EQ(FatalReportText(1005, "", 0, DateTime{1999, 12, 31, 23, 59, 0, 0}),
            "Ledger Keyfile Fatal Error generated at  23:59:0 12/31/1999\r\n"
            "\r\n"
            "Error 1005: Run LKBuild without the /E- option for debugging info.\r\n"
            "\r\n");
  // A negative record number is printed with its sign.
  EXPECT_TRUE(FatalReportText(100, "X.IXN", -7, kWhen)
                  .ends_with("info.\r\n\r\nFile: X.IXN\r\nRecord: -7\r\n"));
}

TEST(FatalWindowTest, PlainLinesWhenNotATerminal) {
  // The second argument selects the outcome line: true gives the pointer to LKFATAL.ERR, false the
  // line saying it could not be created. With the third argument false, the lines are plain and
  // end in LF.
  EXPECT_EQ(FatalWindowText(1003, true, false),
            "\nLedger Keyfile Error\n"
            "1003: Run LKBuild without the /E- option for debugging info.\n"
            "See LKFATAL.ERR for more information\n");
  EXPECT_EQ(FatalWindowText(2, false, false),
            "\nLedger Keyfile Error\n"
            "2: Run LKBuild without the /E- option for debugging info.\n"
            "Could not create error file LKFATAL.ERR\n");
}

// Returns the ANSI cursor-position sequence, which takes the row first although this helper takes
// the column first. For example, At(5, 18) gives ESC[18;5H.
std::string At(int column, int row) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

std::string Times(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// 69 fill characters sit between corners at columns 5 and 75, because 75 - 5 - 1 = 69.
TEST(FatalWindowTest, FramedWindowOnATerminal) {
  std::string shown = FatalWindowText(1003, true, true);
  // Outer rectangle columns 5..75, rows 18..23, double-line frame.
  EXPECT_NE(shown.find(At(5, 18) + "╔" + Times("═", 69) + "╗"), std::string::npos);
  EXPECT_NE(shown.find(At(5, 23) + "╚" + Times("═", 69) + "╝"), std::string::npos);
  for (int row = 19; row <= 22; ++row) {
    // Each middle row has only the two side bars, at columns 5 and 75.
    EXPECT_NE(shown.find(At(5, row) + "║" + At(75, row) + "║"), std::string::npos) << row;
  }
  // Title at column 24 of the outer window; error at column 2, row 2 of the inner window
  // (columns 7..73, rows 19..22); outcome on its row 4 at column 15, or 14 for the
  // longer form.
  EXPECT_NE(shown.find(At(28, 18) + " Ledger Keyfile Error "), std::string::npos);
  // Inner column 2 and row 2 map to screen column 7 + 1 = 8 and row 19 + 1 = 20.
  EXPECT_NE(shown.find(At(8, 20) + "1003: Run LKBuild without the /E- option for debugging info."),
            std::string::npos);
  // Inner row 4 is screen row 22, and inner column 15 is screen column 7 + 14 = 21.
  EXPECT_NE(shown.find(At(21, 22) + "See LKFATAL.ERR for more information"), std::string::npos);
  // The longer "Could not create" line starts one column further left, at inner column 14, which
  // is screen column 20.
  EXPECT_NE(FatalWindowText(1003, false, true)
                .find(At(20, 22) + "Could not create error file LKFATAL.ERR"),
            std::string::npos);
  // The outer rectangle is cleared in white on black first.
  EXPECT_EQ(shown.rfind("\x1b[97;40m", 0), 0u);
  // 71 spaces cover columns 5 to 75 inclusive on the top row.
  EXPECT_NE(shown.find(At(5, 18) + std::string(71, ' ')), std::string::npos);
}

// A child that raises error with the given file, after setup.
ChildOutcome RaiseInChild(const TempDir& dir, int16_t error, const std::string& file,
                          int32_t record,
                          const std::function<void(FaultPlatform&)>& setup = nullptr) {
  // The call runs in a child process, so the process exit in SourceFatalError ends only the child.
  return RunInChild(dir.path(), [&](FaultPlatform& os) {
    os.SetNow(kWhen);
    if (setup) setup(os);
    SourceError = error;
    SourceFatalError(record, file);
  });
}

TEST(SourceFatalErrorTest, WritesReportShowsLinesAndEndsWithTheFailureCode) {
  TempDir dir;
  // An older, longer report is replaced.
  WriteWholeFile(dir / "LKFATAL.ERR", std::string(500, 'x'));
  ChildOutcome outcome = RaiseInChild(dir, 1003, "SRC.DAT", 0);
  EXPECT_EQ(outcome.exit_code, kSourceFatalExitCode);
  EXPECT_EQ(ReadWholeFile(dir / "LKFATAL.ERR"), FatalReportText(1003, "SRC.DAT", 0, kWhen));
  // The bell comes before the message. The message takes the plain form and says where the report
  // was written.
  EXPECT_EQ(outcome.console, "\a" + FatalWindowText(1003, true, false));
}

TEST(SourceFatalErrorTest, ReportThatCannotBeWritten) {
  struct Case {
    const char* what;
    std::function<void(FaultPlatform&)> fault;
  };
  // Each case makes one step of writing the report fail: the create, the write, a disk too small
  // for the report, or the close. The third argument of FailNth is the system code returned.
  const Case cases[] = {
      {"create refused", [](FaultPlatform& os) { os.FailNth(Op::kCreate, 1, 5); }},
      {"write fails", [](FaultPlatform& os) { os.FailNth(Op::kWrite, 1, 5); }},
      {"disk full", [](FaultPlatform& os) { os.SetDiskSpace(20); }},
      {"close fails", [](FaultPlatform& os) { os.FailNth(Op::kClose, 1, 6); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ChildOutcome outcome = RaiseInChild(dir, 2, "SRC.IXN", 4, c.fault);
    EXPECT_EQ(outcome.exit_code, kSourceFatalExitCode) << c.what;
    // Whatever step failed, the exit code is unchanged and the console says the report could not
    // be created.
    EXPECT_EQ(outcome.console, "\a" + FatalWindowText(2, false, false)) << c.what;
  }
}

TEST(SourceFatalErrorTest, WaitsForAKeyOnlyWhenInputIsATerminal) {
  for (bool input_terminal : {false, true}) {
    TempDir dir;
    ChildOutcome outcome = RaiseInChild(dir, 1003, "SRC.DAT", 0, [&](FaultPlatform& os) {
      // The output and input are both set as terminals, and SourceFatalError pauses for a key only
      // when the input is one. It then consumes the queued 'a', so the exit procedure reads 'b';
      // otherwise 'a' is still waiting.
      os.SetTerminals(true, input_terminal);
      os.QueueKeys("ab");
      // At the end of the program, show which key is still waiting.
      platform::RegisterExitProcedure([] {
        // The exit procedure runs after SourceFatalError has ended the program, so it reads the
        // key that remained queued.
        platform::Os().ConsoleWrite(std::string(1, static_cast<char>(platform::Os().ReadKey())));
      });
    });
    EXPECT_EQ(outcome.exit_code, kSourceFatalExitCode);
    ASSERT_FALSE(outcome.console.empty());
    EXPECT_EQ(outcome.console.back(), input_terminal ? 'b' : 'a');
    // On a terminal the window is drawn, then the screen is handed back at row 24.
    EXPECT_EQ(outcome.console.substr(0, 1), "\a");
    // After the framed window, SGR 22;25 turns off bold and blink, the cursor moves to row 24
    // column 1, and ESC[K clears that line.
    EXPECT_NE(outcome.console.find(FatalWindowText(1003, true, true) + "\x1b[22;25m\x1b[24;1H\x1b[K"),
              std::string::npos);
  }
}

// This counter is set by the hook inside the child and read by an exit procedure in the same
// child.
int hook_calls = 0;

TEST(SourceFatalErrorTest, HookRunsOnceAndMayChooseTheExitCode) {
  TempDir dir;
  ChildOutcome outcome = RaiseInChild(dir, 100, "SRC.DAT", 3, [](FaultPlatform&) {
    // A hook that halts with its own code replaces the fatal exit code. The report is already on
    // disk when the hook runs, as the next check shows.
    SourceFatalHook = [] { platform::HaltProgram(7); };
  });
  EXPECT_EQ(outcome.exit_code, 7);
  EXPECT_EQ(ReadWholeFile(dir / "LKFATAL.ERR"), FatalReportText(100, "SRC.DAT", 3, kWhen));

  // A hook that fails in turn ends the program at once, with the failure code and one
  // report.
  TempDir again;
  // Inside the hook a second fatal error is raised with other values. The checks below show that
  // the hook is not called again, that the program ends with the fatal code, that only one window
  // is shown, and that the report still holds the first error.
  outcome = RaiseInChild(again, 100, "SRC.DAT", 3, [](FaultPlatform&) {
    SourceFatalHook = [] {
      ++hook_calls;
      SourceError = 6;
      SourceFatalError(9, "OTHER.DAT");
    };
    platform::RegisterExitProcedure(
        [] { platform::Os().ConsoleWrite("hook calls " + std::to_string(hook_calls)); });
  });
  EXPECT_EQ(outcome.exit_code, kSourceFatalExitCode);
  EXPECT_EQ(outcome.console, "\a" + FatalWindowText(100, true, false) + "hook calls 1");
  EXPECT_EQ(ReadWholeFile(again / "LKFATAL.ERR"), FatalReportText(100, "SRC.DAT", 3, kWhen));
}

}  // namespace
}  // namespace dorvik
