// Start-up and exit of the record-file engine.
#include "engine/base/engine_state.h"
#include "engine/base/status.h"
#include "engine/base/store_list.h"
#include "engine/shared/network.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"

namespace dorvik {
namespace {

// The engine's critical-error handler: a drive that is not ready fails the DOS call and
// leaves a flag for CheckCriticalError; every other device error goes to the handler
// that was there before.
void EngineCriticalHandler(int device_error) {
  if (device_error == 2) {
    DriveNotReadyFlag = 1;
  } else if (Engine().previous_handler != nullptr) {
    Engine().previous_handler(device_error);
  }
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
  platform::SetCriticalErrorHandler(engine.previous_handler);
  engine.previous_handler = nullptr;
  if (first_error != 0) SetStoreError(first_error);
}

}  // namespace dorvik
