// Shared use of a store by several stations: the dialog file (the store's "DIA" file),
// its locks and change flags, and the shared open, make, close, lock and unlock, with the
// shared forms of the record and key operations.
//
// The gate (byte 0 of the dialog file) serialises opens and writers; the write region
// (the last three bytes of the flag area) admits one writer at a time; each station's
// flag set doubles as its read lock. A writer that unlocks publishes what it changed into
// every other station's set; a station that synchronises drops the cached pages of what
// the others changed. A store that is write-locked in save mode keeps its journal in the
// dialog file until it unlocks. The bytes are described in dia_format.h.
#pragma once

#include <cstdint>
#include <string>

#include "engine/state/record_store.h"
#include "engine/store/store.h"

namespace dorvik {

// The lock state of a store opened for shared use (10 bytes in the original heap
// accounting).
struct SharedState {
  bool write_locked = false;
  bool read_locked = false;
  bool reload_all_pending = false;   // applying others' changes failed: reload everything
  bool publish_all_pending = false;  // the next unlock tells everyone that all changed
  int32_t write_region_offset = 0;   // FlagSetSize * (MaxStations + 1)
  int16_t flag_set_size = 0;         // (key count + 1) / 8 + 1
};
inline constexpr int kSharedStateBytes = 10;

void OpenSharedStore(RecordStore*& store, const std::string& name);
// OpenSharedStore, then save mode on.
void OpenSharedStoreSaved(RecordStore*& store, const std::string& name);
void MakeSharedStore(RecordStore*& store, const std::string& name, int32_t section_length,
                     int16_t key_count, const KeyTable& keys);
void CloseSharedStore(RecordStore*& store);

void LockStore(RecordStore& store);
void ReadLockStore(RecordStore& store);
void UnlockStore(RecordStore& store);
bool IsShared(const RecordStore& store);
bool IsWriteLocked(const RecordStore& store);
bool IsReadLocked(const RecordStore& store);

// What LockStore did in this program, counted for the stations benchmark: write locks
// taken and tries refused because another station held a lock.
struct LockCounts {
  int64_t write_locks = 0;
  int64_t refused = 0;
};
const LockCounts& SharedLockCounts();

// Unlocks every shared store (all are tried; the last failure is the status).
void UnlockAllStores();
// Write-locks every shared store in list order; on a failure unlocks them all again and
// waits StationNumber milliseconds, so that stations back off by their numbers.
void LockAllStores();

// Under a temporary read lock when the station holds no lock.
void SharedGetRecord(RecordStore& store, int32_t record_number, void* record);
int32_t SharedUsedKeys(RecordStore& store, int key_number);
void SharedNextKey(RecordStore& store, int key_number, DataReference& reference, std::string& key);
// Only while write-locked.
void SharedAddRecord(RecordStore& store, int32_t* record_number, const void* record);
void SharedDeleteRecord(RecordStore& store, int32_t record_number);
void SharedAddKey(RecordStore& store, int key_number, DataReference reference,
                  const std::string& key);

}  // namespace dorvik
