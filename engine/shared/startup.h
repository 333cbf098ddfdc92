// Start-up and exit of the record-file engine. They stand on the shared-access floor
// because the shutdown unlocks every shared store and closes every open store, plain or
// shared, and the start-up resets the network state.
#pragma once

#include <cstdint>

namespace dorvik {

// EngineStartup installs the critical-error handler, empties the open-store list, selects
// the no-network lock driver and puts EngineShutdown at the front of the exit chain.
// EngineShutdown unlocks and closes every store still open (the first failure is the
// final status) and restores the handler.
// With DORVIK_LOCK_COUNTS in the environment EngineShutdown also writes this program's
// lock counts (SharedLockCounts) to standard error.
inline constexpr const char* kLockCountsVariable = "DORVIK_LOCK_COUNTS";
void EngineStartup();
void EngineShutdown();

// The steps of the shutdown. Releases the locks of every shared store.
void UnlockAllOpenStores();
// Closes every open store in list order; returns the first non-zero StoreError.
int16_t CloseAllOpenStores();

}  // namespace dorvik
