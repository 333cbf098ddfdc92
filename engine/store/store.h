// The lifecycle of a record store: make, open, flush, close and delete, with the checks
// that open performs and the modified mark by which a store that was not closed properly
// is recognised (10010) at its next open.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/state/record_store.h"

namespace dorvik {

// The key table of MakeStore: for keys 1..10, the key length (1..30) and whether
// duplicates are allowed. Only the first key-count entries are used.
struct KeySpec {
  uint8_t length = 0;
  uint8_t duplicates = 0;
};
using KeyTable = std::array<KeySpec, 10>;

// Creates a new, empty store and leaves it open. A failed make deletes every file it
// created and leaves store unchanged.
void MakeStore(RecordStore*& store, const std::string& name, int32_t section_length,
               int16_t key_count, const KeyTable& keys);
// Opens an existing store for single use, after recovering it from a left-over journal.
void OpenStore(RecordStore*& store, const std::string& name);
// How OpenStoreFiles opens the data and index files.
enum class StoreAccess {
  kReadWrite,              // the engine's own opens
  kReadOnly,               // for looking only, shared with other readers
  kReadOnlyIgnoreHolders,  // the same, also while another program holds the files
};
// The core of every open: the data and index files and the headers. A repair opens the
// store it restores with accept_marked: a set modified mark is then taken as the store's
// modified flag instead of being refused, and the next flush or clean close clears it.
void OpenStoreFiles(RecordStore*& store, const std::string& data_name,
                    const std::string& index_name, bool shared, bool accept_marked = false,
                    StoreAccess access = StoreAccess::kReadWrite);
// Opens a store only to look at it: the files are opened read-only, a set modified mark
// is accepted (the headers are then those of the last flush), no journal is replayed and
// the close writes nothing, so no byte of any file changes. Another program that holds
// the files open for writing makes the open fail (10140 with the sharing violation 32),
// unless ignore_holders is given. Writing operations on such a store fail.
void OpenStoreForInspection(RecordStore*& store, const std::string& name, bool ignore_holders);
// Writes back and closes; store becomes nullptr (except when the drive was not ready).
void CloseStore(RecordStore*& store);
void FlushStore(RecordStore& store);
void FlushAllStores();
void DeleteStoreFiles(const std::string& name);
bool IsOpenStore(const RecordStore* store);

}  // namespace dorvik
