/*
 * Returns the engine state's open-store vector by reference, so edits change that state.
 */
#include "engine/base/store_list.h"

#include "engine/base/engine_state.h"

namespace dorvik {

std::vector<RecordStore*>& OpenStoreList() {
  return Engine().open_stores;
}

}  // namespace dorvik
