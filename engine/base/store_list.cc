#include "engine/base/store_list.h"

#include <algorithm>

#include "engine/base/engine_state.h"
#include "engine/shared/network.h"
#include "engine/store/record_store.h"
#include "engine/base/status.h"
#include "engine/store/store.h"

namespace dorvik {

std::vector<RecordStore*>& OpenStoreList() {
  return Engine().open_stores;
}

NetworkState& Network() {
  return Engine().network;
}

bool SharedAndNetworkActive(const RecordStore& store) {
  return store.shared != nullptr && NetworkActive();
}

bool NetworkedShared(const RecordStore& store) {
  return store.shared != nullptr && !SingleUser();
}

void StartNetworkState() {
  // No network: the no-network lock driver sets station number and count to 0.
  Network() = NetworkState{};
  Network().station_number = 0;
  Network().max_stations = 0;
}

void UnlockAllOpenStores() {}

int16_t CloseAllOpenStores() {
  int16_t first_error = 0;
  for (RecordStore* store : std::vector<RecordStore*>(OpenStoreList())) {
    RecordStore* closing = store;
    CloseStore(closing);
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
