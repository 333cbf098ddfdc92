// The list of every open store, in order of opening, and the steps of the engine's
// shutdown that act on it.
#pragma once

#include <cstdint>
#include <vector>

namespace dorvik {

struct RecordStore;

// Every open RecordStore, in order of opening. The engine owns the stores.
std::vector<RecordStore*>& OpenStoreList();
// Heap booked for one node of the list.
constexpr int kOpenStoreNodeBytes = 8;

// Releases the locks of every shared store (shutdown).
void UnlockAllOpenStores();
// Closes every open store in list order; returns the first non-zero StoreError.
int16_t CloseAllOpenStores();

}  // namespace dorvik
