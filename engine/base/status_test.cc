/*
 * Tests the error-class table at the ends of its ranges, the turning of a drive-not-ready error
 * during a file create into 10110, the clearing of leftover critical flags by a reset, and the
 * engine's fixed values.
 */
#include "engine/base/status.h"

#include "engine/files/files.h"
#include "engine/shared/startup.h"
#include "gtest/gtest.h"
#include "platform/fault_platform.h"
#include "platform/test_support.h"

namespace dorvik {
namespace {

TEST(StoreErrorClassTest, ClassTableAtItsBoundaries) {
  // Each case sits on a range end or just past it, so a moved bound fails here. For example, 9910
  // is class 4 and 9911 is class 99.
  const struct {
    int16_t number;
    int16_t expected;
  } cases[] = {
      {0, 0},      {9900, 1},  {9901, 4},  {9902, 4},   {9903, 1},  {9905, 4},   {9910, 4},
      {9911, 99},  {10000, 4}, {10001, 3}, {10009, 3},  {10010, 4}, {10109, 4},  {10110, 2},
      {10111, 4},  {10199, 4}, {10200, 1}, {10299, 1},  {10300, 4}, {10310, 4},  {10311, 99},
      {10315, 4},  {10320, 4}, {10322, 4}, {10323, 99}, {10330, 2}, {10331, 99}, {10332, 2},
      {10335, 2},  {10340, 4}, {10342, 4}, {10345, 4},  {10355, 2}, {10356, 4},  {10357, 4},
      {10358, 99}, {10359, 2}, {10374, 2}, {10375, 4},  {10379, 4}, {10380, 2},  {10389, 2},
      {10390, 4},  {10393, 4}, {10396, 4}, {10397, 2},  {10398, 4}, {10399, 99}, {10410, 1},
      {10411, 4},  {10412, 4}, {10413, 1}, {10420, 4},  {10425, 4}, {10430, 4},  {10431, 99},
      {-1, 99},    {8000, 99},
  };
  for (const auto& c : cases) {
    StoreError = c.number;
    EXPECT_EQ(StoreErrorClass(), c.expected) << "StoreError " << c.number;
  }
  // The loop sets StoreError directly, which leaves StoreOk untouched. The reset leaves clean
  // registers for the next test.
  ResetStoreStatus();
}

TEST(CriticalErrorTest, DriveNotReadyBecomes10110AndKeepsLastDosError) {
  EngineStartup();
  LastDosError = 77;
  platform::FaultPlatform os;
  platform::ScopedOs scoped(os);
  testing_support::TempDir dir;
  // The fault platform makes the create call report drive not ready. The engine's handler sets the
  // flag, and the check after the call turns it into 10110.
  os.DriveNotReadyAt(platform::Op::kCreate, 1);
  StoreFile file;
  AssignStoreFile(file, dir / "A.DAT");
  CreateFile(file);
  EXPECT_FALSE(StoreOk);
  EXPECT_EQ(StoreError, kErrDriveNotReady);
  EXPECT_EQ(StoreErrorClass(), 2);
  // LastDosError keeps its value of 77 because the check writes only StoreOk and StoreError.
  EXPECT_EQ(LastDosError, 77);
  EXPECT_EQ(DriveNotReadyFlag, 0);  // the check consumed it
  EngineShutdown();
}

TEST(CriticalErrorTest, LeftoverFlagsHaveNoEffectAfterAReset) {
  DriveNotReadyFlag = 1;
  NetCriticalFlag = 1;
  // The reset clears both flags, so the check that follows finds nothing pending.
  ResetStoreStatus();
  EXPECT_FALSE(CheckCriticalError());
  EXPECT_TRUE(StoreOk);
  NetCriticalFlag = 1;
  EXPECT_TRUE(CheckCriticalError());
  EXPECT_EQ(StoreError, kErrDos);
  EXPECT_EQ(NetCriticalFlag, 0);
  ResetStoreStatus();
}

TEST(EngineTest, MinPagePoolMemoryAndSettings) {
  EXPECT_EQ(MinPagePoolMemory(), 19648);
  EXPECT_EQ(MinPagePoolMemory(), 8 * 2456);
  EXPECT_EQ(kEngineSettings.fill_byte, 0);
  EXPECT_EQ(kEngineSettings.lock_retry_count, 20);
  EXPECT_EQ(kEngineSettings.network_kind, 0);
  EXPECT_EQ(kEngineSettings.shareable_attribute, 0x0080);
}

}  // namespace
}  // namespace dorvik
