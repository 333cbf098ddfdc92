// The list of every open store, in order of opening. The steps of the engine's shutdown
// that act on it (unlock and close every store) are in shared/startup.h.
#pragma once

#include <cstdint>
#include <vector>

namespace dorvik {

struct RecordStore;

// Every open RecordStore, in order of opening. The engine owns the stores.
std::vector<RecordStore*>& OpenStoreList();
// Heap booked for one node of the list.
constexpr int kOpenStoreNodeBytes = 8;

}  // namespace dorvik
