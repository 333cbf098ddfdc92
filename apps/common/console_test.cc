#include "apps/common/console.h"

#include <cstdio>
#include <vector>

#include "engine/base/status.h"
#include "gtest/gtest.h"
#include "platform/exit_chain.h"
#include "platform/fault_platform.h"

namespace dorvik {
namespace {

using platform::DateTime;
using platform::FaultPlatform;
using platform::ScopedOs;

DateTime At(int day, int hour, int minute, int second) {
  return DateTime{2024, 3, day, hour, minute, second, 99};
}

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() : scoped_(os_) { os_.CaptureConsole(true); }
  // Starts the run at start and sets the clock to now.
  void Clock(DateTime start, DateTime now) {
    os_.SetNow(start);
    CaptureRunStart();
    os_.SetNow(now);
  }
  FaultPlatform os_;
  ScopedOs scoped_;
};

struct TimeLeftCase {
  const char* what;
  DateTime start, now;
  int32_t done, total, expected;
};

TEST_F(ConsoleTest, TimeLeft) {
  const std::vector<TimeLeftCase> cases = {
      {"elapsed 100, 50 of 200", At(5, 10, 0, 0), At(5, 10, 1, 40), 50, 200, 300},
      {"done 0 counts as 1", At(5, 10, 0, 0), At(5, 10, 0, 7), 0, 10, 63},
      {"all done", At(5, 10, 0, 0), At(5, 11, 0, 0), 200, 200, 0},
      {"more done than total", At(5, 10, 0, 0), At(5, 11, 0, 0), 300, 200, 0},
      // With done 1 of 2 the estimate equals the elapsed time.
      {"over midnight", At(5, 23, 59, 50), At(6, 0, 0, 10), 1, 2, 20},
      {"a day and 30 seconds", At(5, 10, 0, 0), At(6, 10, 0, 30), 1, 2, 86430},
      {"clock set back", At(5, 10, 0, 0), At(5, 9, 59, 0), 1, 2, 60},
      {"clock set back a day", At(6, 0, 0, 10), At(5, 23, 59, 50), 1, 2, 20},
      // 100000 s × 100000 records is past 32 bits; the estimate must still be right.
      {"long run", At(5, 0, 0, 0), At(6, 3, 46, 40), 50000, 100000, 100000},
      {"estimate past 32 bits", At(1, 0, 0, 0), At(29, 0, 0, 0), 1, 2000000000, 2147483647},
  };
  for (const TimeLeftCase& c : cases) {
    Clock(c.start, c.now);
    EXPECT_EQ(TimeLeft(RunStart, c.done, c.total), c.expected) << c.what;
  }
}

TEST(FormatSecondsTest, HoursMinutesSeconds) {
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {0, "00:00:00"},      {3725, "01:02:05"},   {359999, "99:59:59"},     {360000, "00:00:00"},
      {921600, "56:00:00"}, {921661, "56:01:01"}, {2147483647, "23:14:07"}, {-5, "00:00:00"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(FormatSeconds("hh:mm:ss", seconds), text) << seconds;
  }
  EXPECT_EQ(FormatSeconds("h.mmm-ss!", 3725), "1.002-05!");
}

TEST_F(ConsoleTest, ProgressLineBytes) {
  Clock(At(5, 10, 0, 0), At(5, 10, 1, 40));
  ProgressLine(150, 50, 200);
  Clock(At(5, 10, 0, 0), At(5, 10, 0, 0));
  ProgressLine(7, 0, 7);
  EXPECT_EQ(os_.ConsoleText(),
            "\rRecords left: 150   Time left: 00:05:00 "
            "\rRecords left: 7   Time left: 00:00:00 ");
}

TEST_F(ConsoleTest, Messages) {
  ShowMessage("Created database /data/CUST.DAT", false);
  ShowMessage("", false);
  ShowMessage("broken", true);
  EXPECT_EQ(os_.ConsoleText(), "\nCreated database /data/CUST.DAT\n\n\n\n\aERROR: broken\n");
  os_.ClearConsole();
  EXPECT_TRUE(ConfirmYes("Encountered database error: 10020.  Attempt rebuild?", 'Y'));
  EXPECT_TRUE(ConfirmYes("anything", 'N'));
  EXPECT_EQ(os_.ConsoleText(), "") << "the question is never shown";
}

TEST_F(ConsoleTest, RebuildProgress) {
  const uint8_t record[1] = {26};
  os_.SetTerminals(false, false);
  ShowRebuildProgress(2, 0, 0, record, 1);
  ShowRebuildProgress(2, 5, 4, record, 1);
  ShowRebuildProgress(0, 1230, 1229, nullptr, 0);
  EXPECT_EQ(os_.ConsoleText(),
            "\rREBUILDING Dorvik indexes.  Key -> 2  Read -> 0  Written -> 0"
            "\rREBUILDING Dorvik indexes.  Key -> 0  Read -> 1230  Written -> 1229");
  os_.ClearConsole();
  os_.SetTerminals(true, false);
  ShowRebuildProgress(1, 10, 9, record, 1);
  EXPECT_EQ(os_.ConsoleText(),
            "\rREBUILDING Dorvik indexes.  Key -> 1  Read -> 10  Written -> 9\x1b[K");
}

TEST_F(ConsoleTest, WaitBeforeRetryPausesOnlyForBusyErrors) {
  SetStoreError(kErrLocked);  // busy: another station holds the region
  EXPECT_FALSE(WaitBeforeRetry());
  SetStoreError(kErrFileNotFound);
  EXPECT_FALSE(WaitBeforeRetry());
  ResetStoreStatus();
  EXPECT_FALSE(WaitBeforeRetry());
  EXPECT_EQ(os_.Delays(), std::vector<uint32_t>{1});
}

// Busy failures in a row are waited for, with pauses of a millisecond for the first
// tenth of a second and then doubling up to 16 ms, until DORVIK_WAIT_SECONDS is used up; then the
// operation is given up with a line on standard error. Any other outcome starts the count (and the
// pauses) again.
TEST_F(ConsoleTest, WaitBeforeRetryGivesUpAfterItsBound) {
  os_.SetEnvironment("DORVIK_WAIT_SECONDS", "1");
  SetStoreError(kErrLocked);
  int tries = 0;
  while (!WaitBeforeRetry()) ASSERT_LT(++tries, 1000);
  // (The test platform writes the error stream to its console.)
  EXPECT_NE(os_.ConsoleText().find(
                ": gave up after waiting 1 seconds for another program that holds the database\n"),
            std::string::npos)
      << os_.ConsoleText();
  std::vector<uint32_t> delays = os_.Delays();
  ASSERT_GE(delays.size(), 105u);
  EXPECT_EQ(std::vector<uint32_t>(delays.begin(), delays.begin() + 100),
            std::vector<uint32_t>(100, 1));
  EXPECT_EQ(std::vector<uint32_t>(delays.begin() + 100, delays.begin() + 105),
            (std::vector<uint32_t>{2, 4, 8, 16, 16}));
  uint32_t waited = 0;
  for (uint32_t delay : delays) waited += delay;
  EXPECT_GE(waited, 1000u);
  EXPECT_LT(waited, 1016u);
  EXPECT_FALSE(WaitBeforeRetry());  // a new wait, from the shortest pause
  ResetStoreStatus();
  EXPECT_FALSE(WaitBeforeRetry());
  SetStoreError(kErrLocked);
  EXPECT_FALSE(WaitBeforeRetry());
  EXPECT_FALSE(WaitBeforeRetry());
  delays = os_.Delays();
  EXPECT_EQ(std::vector<uint32_t>(delays.end() - 3, delays.end()),
            (std::vector<uint32_t>{1, 1, 1}));
}

void SayGoodbye() {
  std::fputs("exit procedure ran\n", stderr);
}

TEST(HaltWithCodeTest, EndsWithTheCodeAfterTheExitProcedures) {
  EXPECT_EXIT(
      {
        platform::RegisterExitProcedure(SayGoodbye);
        HaltWithCode(6);
      },
      ::testing::ExitedWithCode(6), "exit procedure ran");
}

}  // namespace
}  // namespace dorvik
