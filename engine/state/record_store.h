// The in-memory record of one open store and of each of its keys.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "engine/base/network_state.h"
#include "engine/base/status.h"
#include "engine/files/files.h"
#include "engine/format/dia_format.h"
#include "engine/format/index_format.h"

namespace dorvik {

using DataReference = int32_t;

// One level of a key's cursor: a page and an item index in it (0: before item 1).
struct KeyPathEntry {
  int32_t page = 0;
  uint8_t index = 0;
};

// In-memory state of one key; entry 0 of a store's descriptors describes the data file
// (free head, free count, sections allocated, section length).
struct KeyDescriptor {
  int32_t entry_count = 0;
  int32_t free_head = -1;
  int32_t free_count = 0;
  int32_t allocated = 0;
  int32_t slot_length = 0;  // the data file: the section length
  int32_t root = 0;
  bool duplicates = false;
  bool header_dirty = false;
  bool header_written = false;       // set whenever the index flush writes this header
  bool allocated_from_free = false;  // the last allocation came from the free chain
  bool resume_enabled = false;
  bool cursor_valid = false;
  uint8_t key_length = 0;
  int32_t key_offset = 0;
  std::array<KeyPathEntry, kPathLevels> path{};
  uint8_t path_depth = 0;
};

struct SharedState;

// A save-mode transaction that spans several operations (a whole contact: its record and
// every key). While it is open an operation that succeeds leaves the journal as it is; each
// header goes to the journal once with its image from the start of the transaction (a
// later section or page taken from a free chain adds a record that puts back that link,
// followed by the start image again, so that a replay in journal order ends with the start
// image), each page once, and a page given out inside it never; the headers and pages
// reach their files, and the journal is cut, only at the commit. An operation that fails
// rolls the whole transaction back.
struct SavedTransaction {
  bool open = false;
  bool rolled_back = false;  // an operation in it failed: everything was undone
  std::array<bool, kMaxKeys + 1> header_journaled{};
  std::array<std::array<unsigned char, kJournalHeaderImageSize>, kMaxKeys + 1> start_image{};
  std::vector<std::pair<int, int32_t>> pages;  // (key, page) journaled or given out in it
  bool HasPage(int key, int32_t page) const {
    for (const auto& [k, p] : pages) {
      if (k == key && p == page) return true;
    }
    return false;
  }
};

// One open store. The engine owns it (listed in the open-store list, freed at close);
// programs hold a pointer, nullptr when the store is not open.
struct RecordStore {
  StoreFile data;
  StoreFile index;
  StoreFile dialog;  // journal and dialog file
  int8_t key_count = 0;
  int32_t index_section_length = 0;
  int32_t index_sections = 0;       // index sections in use
  std::vector<KeyDescriptor> keys;  // key_count + 1 entries
  bool modified = false;
  bool save_mode = false;
  SavedTransaction transaction;
  SharedState* shared = nullptr;
  // The store must be rebuilt (see MarkForRebuild): its close leaves the modified mark
  // set, so that its next open gives 10010.
  bool must_rebuild = false;
  // Opened only to be looked at (OpenStoreForInspection): its handles cannot write and
  // its close writes nothing.
  bool read_only = false;
  // Counts every change of an index page held in the pool (a page made dirty, given out
  // or freed), so that an operation can tell whether it changed anything before failing.
  uint64_t page_changes = 0;
  // Buffers of the pool this store made dirty since its last write-back (buffer numbers;
  // an entry may have been written back or reused since).
  std::vector<int32_t> dirty_buffers;
  int64_t heap_booked = 0;  // heap taken for the record, descriptors and list node

  KeyDescriptor& DataDescriptor() { return keys[0]; }
  int32_t SectionLength() const { return keys[0].slot_length; }
};

// Heap booked for the store record and, per key plus one, for the descriptors.
inline constexpr int kStoreRecordBytes = 220;
inline constexpr int kMakeDescriptorBytes = 80;
inline constexpr int kOpenDescriptorBytes = 76;

// The one rule for the rebuild flag. A store is marked for a rebuild when its files may
// no longer agree with each other and nothing the engine still holds can make them whole:
// damage was found in a file; a changed page could not be written back; a key insertion
// or deletion failed after it had changed a page (the tree may have lost entries); a
// freed page could not be linked into its free chain (it is then neither in the tree nor
// free). A marked store is never closed as sound: its close reports failure and leaves
// the modified mark set, so that the next open gives 10010 and the store is rebuilt.
inline void MarkForRebuild(RecordStore& store) {
  store.must_rebuild = true;
}

// Damage found in a file of the store: 10190, and the store must be rebuilt.
inline void ReportDamage(RecordStore& store) {
  MarkForRebuild(store);
  SetStoreError(kErrDamagedStore);
}

// True when the store is opened for shared use while a network is active: the lock
// protocol then writes its headers.
inline bool SharedAndNetworkActive(const RecordStore& store) {
  return store.shared != nullptr && NetworkActive();
}
// True in networked shared use: shared while not single user.
inline bool NetworkedShared(const RecordStore& store) {
  return store.shared != nullptr && !SingleUser();
}

}  // namespace dorvik
