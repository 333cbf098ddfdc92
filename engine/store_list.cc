/*
 * Holds the process-wide list of open stores in a function-local static; the network and unlock
 * hooks do nothing, and close-all only empties the list.
 */
#include "engine/store_list.h"

#include "engine/status.h"

namespace dorvik {

std::vector<RecordStore*>& OpenStoreList() {
  static std::vector<RecordStore*> list;
  return list;
}

void StartNetworkState() {}

void UnlockAllOpenStores() {}

int16_t CloseAllOpenStores() {
  int16_t first_error = 0;
  OpenStoreList().clear();
  return first_error;
}

}  // namespace dorvik
