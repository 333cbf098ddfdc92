// The store integrity checker: walks every key's tree and every free chain and lists
// what is wrong, for tests now and for a repair tool. An empty list means a sound store.
#pragma once

#include <string>
#include <vector>

#include "engine/state/record_store.h"

namespace dorvik {

// Checks, for every key: entry order under CompareKeys, 1..62 items in the root and
// 31..62 in every other page, all leaves at one depth, child references within the
// pages allocated, the header's entry count, and that every page of the key is in its
// tree or on its free chain exactly once; and for the data file its free chain (count,
// no loop, no section twice). Reads pages through the page pool (so unwritten changes
// count) and free-chain links from the files.
std::vector<std::string> CheckStore(RecordStore& store);

}  // namespace dorvik
