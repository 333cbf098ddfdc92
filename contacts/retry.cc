/*
 * Only the engine's busy error class, 2, marks an operation worth another attempt.
 */
#include "contacts/retry.h"

#include "engine/base/status.h"

namespace dorvik {

namespace {
constexpr int16_t kErrorClassBusy = 2;
}  // namespace

bool IsRetryable() {
  return StoreErrorClass() == kErrorClassBusy;
}

}  // namespace dorvik
