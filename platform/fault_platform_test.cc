#include "platform/fault_platform.h"

#include "gtest/gtest.h"
#include "platform/test_support.h"

namespace dorvik::platform {
namespace {

using testing_support::ChildProcess;
using testing_support::ReadWholeFile;
using testing_support::TempDir;

// Counts handler calls that report device error 2 (drive not ready); it is a global because a
// handler is a plain function pointer with no context.
int device_errors_seen = 0;
bool CountingHandler(const CriticalError& error) {
  if (error.device_error == 2) ++device_errors_seen;
  // Returning true fails the call, so the platform reports kDosFailOnCritical instead of the drive
  // error.
  return true;
}

TEST(FaultPlatformTest, FailsTheNthCallOfAKindOnly) {
  TempDir dir;
  FaultPlatform os;
  // Only the second write fails; the third succeeds again, and the failed one writes nothing, so
  // the file ends as "ac".
  os.FailNth(Op::kWrite, 2, kDosAccessDenied);
  Handle h;
  ASSERT_EQ(os.Create(dir / "A.DAT", &h), kDosOk);
  uint32_t actual;
  EXPECT_EQ(os.Write(h, "a", 1, &actual), kDosOk);
  EXPECT_EQ(os.Write(h, "b", 1, &actual), kDosAccessDenied);
  EXPECT_EQ(os.Write(h, "c", 1, &actual), kDosOk);
  EXPECT_EQ(os.Calls(Op::kWrite), 3);
  // FailAll fails every close until ClearFaults; the failed close leaves the handle open, so the
  // next close still succeeds.
  os.FailAll(Op::kClose, kDosInvalidHandle);
  EXPECT_EQ(os.Close(h), kDosInvalidHandle);
  os.ClearFaults();
  EXPECT_EQ(os.Close(h), kDosOk);
  EXPECT_EQ(ReadWholeFile(dir / "A.DAT"), "ac");
}

// A positioned transfer stands for a seek and a transfer: it counts as both, and a fault
// of either kind applies to it.
TEST(FaultPlatformTest, APositionedTransferCountsAsASeekAndATransfer) {
  TempDir dir;
  FaultPlatform os;
  Handle h;
  ASSERT_EQ(os.Create(dir / "A.DAT", &h), kDosOk);
  uint32_t actual;
  // Zeroes the counts so that only the two positioned calls below are counted.
  os.ResetCounts();
  EXPECT_EQ(os.WriteAt(h, 0, "abc", 3, &actual), kDosOk);
  char buffer[3];
  EXPECT_EQ(os.ReadAt(h, 1, buffer, 2, &actual), kDosOk);
  EXPECT_EQ(os.Calls(Op::kSeek), 2);
  EXPECT_EQ(os.Calls(Op::kWrite), 1);
  EXPECT_EQ(os.Calls(Op::kRead), 1);
  // The ReadAt below makes the first seek after arming, so it is the one that fails.
  os.FailNth(Op::kSeek, 1, kDosSeekError);
  EXPECT_EQ(os.ReadAt(h, 0, buffer, 2, &actual), kDosSeekError);
  // N counts from arming: one write was already made, yet piece 1 ("y") fails, not piece 0. The
  // other pieces are still written, and offset 1 keeps the "b" of "abc", giving "xbz".
  os.FailNth(Op::kWrite, 2, kDosAccessDenied);
  const Platform::WritePiece pieces[] = {{0, "x", 1}, {1, "y", 1}, {2, "z", 1}};
  uint32_t written[3];
  uint16_t codes[3];
  EXPECT_EQ(os.WriteMany(h, pieces, 3, written, codes), kDosAccessDenied);
  EXPECT_EQ(codes[0], kDosOk);
  EXPECT_EQ(codes[1], kDosAccessDenied);
  EXPECT_EQ(codes[2], kDosOk);
  ASSERT_EQ(os.Close(h), kDosOk);
  EXPECT_EQ(ReadWholeFile(dir / "A.DAT"), "xbz");
}

TEST(FaultPlatformTest, DriveNotReadyGoesThroughTheCriticalErrorHandler) {
  TempDir dir;
  FaultPlatform os;
  Handle h;
  os.DriveNotReadyAt(Op::kCreate, 1);
  // The fault fired once; it is armed again below for the run with a handler.
  EXPECT_EQ(os.Create(dir / "A.DAT", &h), kDosDriveNotReady);  // no handler installed
  CriticalErrorHandler previous = SetCriticalErrorHandler(CountingHandler);
  device_errors_seen = 0;
  os.DriveNotReadyAt(Op::kCreate, 1);
  EXPECT_EQ(os.Create(dir / "A.DAT", &h), kDosFailOnCritical);
  EXPECT_EQ(device_errors_seen, 1);
  // Restores the previous handler so later tests do not inherit CountingHandler.
  SetCriticalErrorHandler(previous);
}

TEST(FaultPlatformTest, FullDiskCutsWritesShortWithoutAnError) {
  TempDir dir;
  FaultPlatform os;
  Handle h;
  ASSERT_EQ(os.Create(dir / "A.DAT", &h), kDosOk);
  // Five bytes in all: 4 of "0123", then 1 of "4567", then none. Each write still reports kDosOk.
  os.SetDiskSpace(5);
  uint32_t actual;
  EXPECT_EQ(os.Write(h, "0123", 4, &actual), kDosOk);
  EXPECT_EQ(actual, 4u);
  EXPECT_EQ(os.Write(h, "4567", 4, &actual), kDosOk);
  EXPECT_EQ(actual, 1u);
  EXPECT_EQ(os.Write(h, "89", 2, &actual), kDosOk);
  EXPECT_EQ(actual, 0u);
  os.Close(h);
  EXPECT_EQ(ReadWholeFile(dir / "A.DAT"), "01234");
}

// A disk without room to grow: a write within a file still succeeds, one past its end is
// cut short where the room ends, sequential or positioned alike.
TEST(FaultPlatformTest, WithoutRoomToGrowOnlyWritesPastTheEndAreCutShort) {
  TempDir dir;
  FaultPlatform os;
  Handle h;
  ASSERT_EQ(os.Create(dir / "A.DAT", &h), kDosOk);
  uint32_t actual;
  ASSERT_EQ(os.Write(h, "0123456789", 10, &actual), kDosOk);
  // Three bytes past the current size of 10. "cdef" at 8 overwrites 8 and 9 and uses 2 bytes of
  // room, so the file becomes 12 bytes long.
  os.SetRoomToGrow(3);
  EXPECT_EQ(os.WriteAt(h, 2, "ab", 2, &actual), kDosOk);
  EXPECT_EQ(actual, 2u);
  EXPECT_EQ(os.WriteAt(h, 8, "cdef", 4, &actual), kDosOk);  // 2 within, 2 past the end
  EXPECT_EQ(actual, 4u);
  // At 10, where the first write left the handle: 2 bytes within, then 1 byte of room.
  EXPECT_EQ(os.Write(h, "ghij", 4, &actual), kDosOk);
  EXPECT_EQ(actual, 3u);
  // The room is spent and the position is 13, the end of the file, so nothing is written.
  EXPECT_EQ(os.Write(h, "k", 1, &actual), kDosOk);
  EXPECT_EQ(actual, 0u);
  EXPECT_EQ(os.WriteAt(h, 0, "X", 1, &actual), kDosOk);
  EXPECT_EQ(actual, 1u);
  os.Close(h);
  EXPECT_EQ(ReadWholeFile(dir / "A.DAT"), "X1ab4567cdghi");
}

TEST(FaultPlatformTest, CrashForgetsEveryWriteSinceTheLastForcedOne) {
  TempDir dir;
  FaultPlatform os;
  // Recording must be on before the writes that ForgetUnforcedWrites is later to undo.
  os.RecordForCrash(true);
  Handle h;
  int64_t position;
  uint32_t actual;
  ASSERT_EQ(os.Create(dir / "A.DAT", &h), kDosOk);
  ASSERT_EQ(os.Write(h, "kept", 4, &actual), kDosOk);
  ASSERT_EQ(os.ForceToDisk(h), kDosOk);
  ASSERT_EQ(os.Seek(h, 2, SeekOrigin::kStart, &position), kDosOk);
  ASSERT_EQ(os.Write(h, "LOST-AND-LONGER", 15, &actual), kDosOk);
  ASSERT_EQ(os.Seek(h, 1, SeekOrigin::kStart, &position), kDosOk);
  ASSERT_EQ(os.Write(h, nullptr, 0, &actual), kDosOk);  // a cut, forgotten as well
  // Drops both the long write and the cut, leaving the file as ForceToDisk left it.
  os.ForgetUnforcedWrites();
  os.Close(h);
  EXPECT_EQ(ReadWholeFile(dir / "A.DAT"), "kept");
}

TEST(FaultPlatformTest, ExitAtEndsTheProcessAtThatCall) {
  TempDir dir;
  // The lambda runs in a child process, so the exit ends only the child. The second write ends it
  // with code 42 and "b" never reaches the file.
  ChildProcess child([&] {
    FaultPlatform os;
    os.ExitAt(Op::kWrite, 2, 42);
    Handle h;
    uint32_t actual;
    os.Create(dir / "A.DAT", &h);
    os.Write(h, "a", 1, &actual);
    os.Write(h, "b", 1, &actual);
    return 0;
  });
  EXPECT_EQ(child.Wait(), 42);
  EXPECT_EQ(ReadWholeFile(dir / "A.DAT"), "a");
}

TEST(FaultPlatformTest, StandsInForClockConsoleAndEnvironment) {
  FaultPlatform os;
  DateTime moment;
  moment.year = 1994;
  os.SetNow(moment);
  EXPECT_EQ(os.Now().year, 1994);
  os.CaptureConsole(true);
  os.ConsoleWrite("hello");
  EXPECT_EQ(os.ConsoleText(), "hello");
  // std::nullopt makes the variable absent.
  os.SetEnvironment("PATH", std::nullopt);
  EXPECT_FALSE(os.Environment("PATH").has_value());
  os.QueueKeys("y");
  EXPECT_EQ(os.ReadKey(), 'y');
  // With the queue empty, the call reports end of input.
  EXPECT_EQ(os.ReadKey(), -1);
  // The delay is recorded, and Delays lists it.
  os.Delay(500);
  ASSERT_EQ(os.Delays().size(), 1u);
  EXPECT_EQ(os.Delays()[0], 500u);
}

}  // namespace
}  // namespace dorvik::platform
