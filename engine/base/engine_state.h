// The engine's state between calls: the start-up state, the list of open stores and the
// network state. The status registers (StoreOk, StoreError and the rest, status.h) and the
// settings are defined beside it, in engine_state.cc. The page pool keeps its own state
// (pager/page_pool.cc), so that nothing here depends on the floors above.
//
// The state is never destroyed: the exit chain closes stores and writes pages back from
// an exit handler, which may run after static destruction has begun.
#pragma once

#include <vector>

#include "engine/base/network_state.h"
#include "platform/platform.h"

namespace dorvik {

struct RecordStore;

struct EngineState {
  bool started = false;
  platform::CriticalErrorHandler previous_handler = nullptr;  // restored at shutdown
  std::vector<RecordStore*> open_stores;                      // the open-store list
  NetworkState network;
};

EngineState& Engine();

}  // namespace dorvik
