// The last step of a repair before it counts as done: the repaired store is looked at as
// a whole, the way the integrity check of the suite looks at it, and must be sound.
#pragma once

#include <string>
#include <vector>

#include "engine/base/callbacks.h"
#include "engine/state/record_store.h"

namespace dorvik {

// True when the store passes the engine's integrity check (CheckStore), every section
// of its data file is exactly one of: the head of a record in records, a continuation
// section of one of them (each chain sound, no section in two chains), or free; and
// every key holds exactly one entry for each of those records, with the key text that
// builder gives (cut to the key's length), and no other entry. Otherwise false with the
// first problem found in *problem (the status then tells only of an I/O failure).
bool VerifyRepairedStore(RecordStore& store, const std::vector<DataReference>& records,
                         KeyBuilder builder, std::string* problem);

}  // namespace dorvik
