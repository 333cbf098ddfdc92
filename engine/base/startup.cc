// Start-up and exit of the record-file engine.
#include "engine/base/engine_state.h"
#include "engine/base/status.h"
#include "engine/base/store_list.h"
#include "engine/shared/drivers.h"
#include "engine/shared/network.h"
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

void RunEngineShutdown() {
  EngineShutdown();
}

}  // namespace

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
  if (first_error != 0) SetStoreError(first_error);
}

}  // namespace dorvik
