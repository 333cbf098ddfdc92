#include "engine/base/store_list.h"

#include <algorithm>

#include "engine/base/engine_state.h"
#include "engine/base/status.h"
#include "engine/shared/network.h"
#include "engine/shared/shared_store.h"
#include "engine/store/record_store.h"
#include "engine/store/store.h"

namespace dorvik {

std::vector<RecordStore*>& OpenStoreList() {
  return Engine().open_stores;
}

bool SharedAndNetworkActive(const RecordStore& store) {
  return store.shared != nullptr && NetworkActive();
}

bool NetworkedShared(const RecordStore& store) {
  return store.shared != nullptr && !SingleUser();
}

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

}  // namespace dorvik
