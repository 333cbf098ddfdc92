// Whether the engine operation that just ran may succeed when it is tried again.
#pragma once

namespace dorvik {

// True when the current StoreError is of the busy class (2): a region locked by another
// station, a drive that is not ready, or a passing network error.
bool IsRetryable();

}  // namespace dorvik
