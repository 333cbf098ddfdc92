#include "engine/shared/turns.h"

#include "platform/platform.h"

namespace dorvik {
namespace {

using platform::Os;

// True when another handle holds a lock in [from, to): the range is locked and let go
// again. A failure other than a held lock tells nothing and counts as free.
bool HeldByOther(int handle, int64_t from, int64_t to) {
  if (to <= from) return false;
  uint16_t code = Os().LockRegion(handle, from, to - from);
  if (code == platform::kDosOk) {
    Os().UnlockRegion(handle, from, to - from);
    return false;
  }
  return code == platform::kDosLockViolation;
}

}  // namespace

bool SayWaiting(int handle, int16_t station) {
  return Os().LockRegion(handle, kTurnBytes + station, 1) == platform::kDosOk;
}

void StopWaiting(int handle, int16_t station) {
  Os().UnlockRegion(handle, kTurnBytes + station, 1);
}

bool OthersWaiting(int handle, int16_t station, int16_t stations) {
  // The own byte is left out: locking and letting go a range over it would end its wait.
  return HeldByOther(handle, kTurnBytes + 1, kTurnBytes + station) ||
         HeldByOther(handle, kTurnBytes + station + 1, kTurnBytes + stations + 1);
}

}  // namespace dorvik
