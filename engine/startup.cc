// Start-up and exit of the record-file engine.
#include "engine/status.h"
#include "engine/store_list.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"

namespace dorvik {
namespace {

platform::CriticalErrorHandler previous_handler = nullptr;
bool started = false;

// The engine's critical-error handler: a drive that is not ready fails the DOS call and
// leaves a flag for CheckCriticalError; every other device error goes to the handler
// that was there before.
void EngineCriticalHandler(int device_error) {
  if (device_error == 2) {
    DriveNotReadyFlag = 1;
  } else if (previous_handler != nullptr) {
    previous_handler(device_error);
  }
}

void RunEngineShutdown() {
  EngineShutdown();
}

}  // namespace

void EngineStartup() {
  if (started) return;
  started = true;
  previous_handler = platform::SetCriticalErrorHandler(EngineCriticalHandler);
  OpenStoreList().clear();
  NetCriticalFlag = 0;
  CommitOnDirty = false;
  StartNetworkState();
  platform::RegisterExitProcedure(RunEngineShutdown);
}

void EngineShutdown() {
  if (!started) return;
  started = false;
  platform::UnregisterExitProcedure(RunEngineShutdown);
  // A failure here does not stop the shutdown: every store is still closed.
  UnlockAllOpenStores();
  int16_t first_error = CloseAllOpenStores();
  platform::SetCriticalErrorHandler(previous_handler);
  previous_handler = nullptr;
  if (first_error != 0) SetStoreError(first_error);
}

}  // namespace dorvik
