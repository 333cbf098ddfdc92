// The engine's state between calls, in one place: the start-up state, the list of open
// stores, the network state and the page pool. The status registers (StoreOk, StoreError
// and the rest, status.h) and the settings are defined beside it, in engine_state.cc.
//
// The state is never destroyed: the exit chain closes stores and writes pages back from
// an exit handler, which may run after static destruction has begun.
#pragma once

#include <vector>

#include "engine/index/page_pool.h"
#include "engine/shared/network.h"
#include "engine/store/record_store.h"
#include "platform/platform.h"

namespace dorvik {

struct EngineState {
  bool started = false;
  platform::CriticalErrorHandler previous_handler = nullptr;  // restored at shutdown
  std::vector<RecordStore*> open_stores;                      // the open-store list
  NetworkState network;
  PagePoolState pool;
};

EngineState& Engine();

}  // namespace dorvik
