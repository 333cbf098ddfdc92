#include "tools/dorvik/read_lock.h"

#include <algorithm>

#include "engine/format/dia_format.h"
#include "platform/platform.h"

namespace dorvik::tool {
namespace {

constexpr uint32_t kPauseMilliseconds = 50;
// The largest dialog or journal file read whole.
constexpr int64_t kDialogReadLimit = 16 * 1024 * 1024;
// Set 0 begins at kDialogFlagSets whatever the size of a set: its first byte is enough
// to keep writers out (they lock every set before the write region to see that no reader
// is inside).
constexpr int64_t kReadRegionLength = 1;

bool ReadAll(platform::Handle handle, std::vector<unsigned char>* bytes) {
  platform::Platform& os = platform::Os();
  int64_t size = 0;
  if (os.Seek(handle, 0, platform::SeekOrigin::kEnd, &size) != platform::kDosOk) return false;
  int64_t position = 0;
  if (os.Seek(handle, 0, platform::SeekOrigin::kStart, &position) != platform::kDosOk) return false;
  bytes->assign(static_cast<size_t>(std::min(size, kDialogReadLimit)), 0);
  uint32_t done = 0;
  while (done < bytes->size()) {
    uint32_t actual = 0;
    if (os.Read(handle, bytes->data() + done, static_cast<uint32_t>(bytes->size() - done),
                &actual) != platform::kDosOk) {
      return false;
    }
    if (actual == 0) break;
    done += actual;
  }
  bytes->resize(done);
  return true;
}

}  // namespace

ReadLock::~ReadLock() {
  if (handle_ != -1) platform::Os().Close(handle_);  // the close ends the lock
}

ReadLock::Outcome ReadLock::Take(const std::string& dialog_name, int wait_seconds) {
  platform::Platform& os = platform::Os();
  uint16_t attributes = 0;
  if (os.GetAttributes(dialog_name, &attributes) != platform::kDosOk) return Outcome::kNotNeeded;
  uint16_t code = os.Open(dialog_name, platform::ShareMode::kDenyNone, &handle_);
  if (code == platform::kDosSharingViolation) return Outcome::kInUse;
  if (code != platform::kDosOk) {
    // Not writable by this user: no program can open it to change the database either.
    handle_ = -1;
    return Outcome::kNotNeeded;
  }
  int64_t waited = 0;
  const int64_t limit = int64_t{wait_seconds} * 1000;
  while (true) {
    if (os.LockRegion(handle_, kDialogGate, 1) == platform::kDosOk) {
      std::vector<unsigned char> bytes;
      bool read = ReadAll(handle_, &bytes);
      bool entered =
          read && os.LockRegion(handle_, kDialogFlagSets, kReadRegionLength) == platform::kDosOk;
      os.UnlockRegion(handle_, kDialogGate, 1);
      if (entered) {
        dialog_ = std::move(bytes);
        return Outcome::kHeld;
      }
    }
    if (waited >= limit) break;
    os.Delay(kPauseMilliseconds);
    waited += kPauseMilliseconds;
  }
  os.Close(handle_);
  handle_ = -1;
  return Outcome::kBusy;
}

}  // namespace dorvik::tool
