#include "engine/shared/startup.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/base/engine_state.h"
#include "engine/base/status.h"
#include "engine/base/store_list.h"
#include "engine/shared/drivers.h"
#include "engine/shared/network.h"
#include "engine/shared/shared_store.h"
#include "engine/state/record_store.h"
#include "engine/store/store.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"

namespace dorvik {
namespace {

// The engine's critical-error handler: a drive that is not ready fails the DOS call and
// leaves a flag for CheckCriticalError; every other critical error goes to the handler
// that was there before (none: the call reports its own error).
bool EngineCriticalHandler(const platform::CriticalError& error) {
  if (error.device_error == platform::kDeviceDriveNotReady) {
    DriveNotReadyFlag = 1;
    return true;
  }
  platform::CriticalErrorHandler previous = Engine().previous_handler;
  return previous != nullptr && previous(error);
}

// With DORVIK_LOCK_COUNTS set, the shutdown tells on standard error what LockStore did
// (the stations benchmark reads it): "NAME: station S: W write locks, R refused".
void ReportLockCounts() {
  if (!platform::Os().Environment(kLockCountsVariable)) return;
  std::string path = platform::Os().OwnPath();
  const LockCounts& counts = SharedLockCounts();
  platform::Os().ErrorWrite(path.substr(path.find_last_of('/') + 1) + ": station " +
                            std::to_string(StationNumber()) + ": " +
                            std::to_string(counts.write_locks) + " write locks, " +
                            std::to_string(counts.refused) + " refused\n");
}

void RunEngineShutdown() {
  EngineShutdown();
}

}  // namespace

void UnlockAllOpenStores() {
  UnlockAllStores();
}

int16_t CloseAllOpenStores() {
  int16_t first_error = 0;
  for (RecordStore* store : std::vector<RecordStore*>(OpenStoreList())) {
    RecordStore* closing = store;
    if (closing->shared != nullptr) {
      // The locks are released by now; a store still write-locked is closed all the same.
      closing->shared->write_locked = false;
      CloseSharedStore(closing);
    } else {
      CloseStore(closing);
    }
    if (!StoreOk && first_error == 0) first_error = StoreError;
    // A store the drive kept open is dropped from the list all the same: the program ends.
    if (closing != nullptr) {
      auto& list = OpenStoreList();
      list.erase(std::remove(list.begin(), list.end(), closing), list.end());
    }
  }
  return first_error;
}

void EngineStartup() {
  EngineState& engine = Engine();
  if (engine.started) return;
  engine.started = true;
  engine.previous_handler = platform::SetCriticalErrorHandler(EngineCriticalHandler);
  engine.open_stores.clear();
  NetCriticalFlag = 0;
  StartNetworkState();
  platform::RegisterExitProcedure(RunEngineShutdown);
}

void EngineShutdown() {
  EngineState& engine = Engine();
  if (!engine.started) return;
  engine.started = false;
  platform::UnregisterExitProcedure(RunEngineShutdown);
  // A failure here does not stop the shutdown: every store is still closed.
  UnlockAllOpenStores();
  int16_t first_error = CloseAllOpenStores();
  RemoveNetCriticalHandler();  // a driver still running leaves its handler in front
  platform::SetCriticalErrorHandler(engine.previous_handler);
  engine.previous_handler = nullptr;
  ReportLockCounts();
  if (first_error != 0) SetStoreError(first_error);
}

}  // namespace dorvik
