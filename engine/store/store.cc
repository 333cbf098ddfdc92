#include "engine/store/store.h"

#include <algorithm>
#include <climits>

#include "engine/base/bytes.h"
#include "engine/base/status.h"
#include "engine/base/store_list.h"
#include "engine/data/data_file.h"
#include "engine/journal/journal.h"
#include "engine/pager/page_pool.h"
#include "engine/sections/sections.h"
#include "platform/heap.h"
#include "platform/platform.h"

namespace dorvik {
namespace {

// Books heap for the store: its record, descriptors and open-store-list node.
bool Book(RecordStore& store, int64_t amount) {
  if (!platform::HeapTake(amount)) return false;
  store.heap_booked += amount;
  return true;
}

void FreeStore(RecordStore* store) {
  DiscardPages(*store);  // no buffer may keep answering for a freed store
  ForgetKeptBack(store->dialog);
  platform::HeapGive(store->heap_booked);
  delete store;
}

// Make cleanup: closes and deletes what the make created and frees the record; the
// status is the given error, or the first error when none is given.
void MakeCleanup(RecordStore* store, bool with_index, int16_t error) {
  SavedStatus first;
  if (with_index) {
    if (store->index.IsOpen()) CloseFile(store->index);
    DeleteFile(store->index);
  }
  if (store->data.IsOpen()) CloseFile(store->data);
  DeleteFile(store->data);
  FreeStore(store);
  first.Restore(error);
}

// Open cleanup: closes what was opened and frees the record, keeping the status given.
void OpenCleanup(RecordStore* store, int16_t error) {
  SavedStatus first;
  if (store->index.IsOpen()) CloseFile(store->index);
  if (store->data.IsOpen()) CloseFile(store->data);
  FreeStore(store);
  first.Restore(error);
}

bool EnterInList(RecordStore* store) {
  if (!Book(*store, kOpenStoreNodeBytes)) return false;
  OpenStoreList().push_back(store);
  return true;
}

void RemoveFromList(RecordStore* store) {
  auto& list = OpenStoreList();
  auto it = std::find(list.begin(), list.end(), store);
  if (it == list.end()) return;
  list.erase(it);
  FreeStore(store);
}

// The counts of a header as a sound file holds them: chains and roots within the sections
// given out, and no section past the largest file position (signed 32-bit).
bool HeaderSound(const KeyDescriptor& d, int64_t section_length) {
  return d.allocated >= 0 && d.free_count >= 0 && d.free_count <= d.allocated &&
         (d.free_head == -1 || (d.free_head >= 1 && d.free_head <= d.allocated)) &&
         (int64_t{d.allocated} + 1) * section_length <= int64_t{INT32_MAX} + 1 && d.root >= 0 &&
         d.root <= d.allocated && d.entry_count >= 0;
}

void ResetCursor(KeyDescriptor& key) {
  key.path_depth = 0;
  key.cursor_valid = false;
  key.resume_enabled = kEngineSettings.initial_key_resume;
}

}  // namespace

bool IsOpenStore(const RecordStore* store) {
  ResetStoreStatus();
  if (store == nullptr) return false;
  const auto& list = OpenStoreList();
  return std::find(list.begin(), list.end(), store) != list.end();
}

void MakeStore(RecordStore*& store, const std::string& name, int32_t section_length,
               int16_t key_count, const KeyTable& keys) {
  ResetStoreStatus();
  StoreFileNames names = StoreNames(name);
  if (section_length < kDataHeaderSize) {
    SetStoreError(kErrSectionTooShort);
    return;
  }
  if (key_count > kMaxKeys || key_count < 0) {
    SetStoreError(kErrKeyCount);
    return;
  }
  if (platform::HeapLargestBlock() < kStoreRecordBytes) {
    SetStoreError(kErrMakeNoHeap);
    return;
  }
  auto* made = new RecordStore();
  RecordStore& s = *made;
  Book(s, kStoreRecordBytes);
  {
    // A journal of an earlier store of that name has nothing to say about a new one.
    StoreFile old_journal;
    AssignStoreFile(old_journal, names.dialog);
    DeleteFile(old_journal);
    ResetStoreStatus();
  }
  if (!Book(s, int64_t{key_count + 1} * kMakeDescriptorBytes)) {
    FreeStore(made);
    SetStoreError(kErrMakeNoHeapKeys);
    return;
  }
  s.shared = nullptr;
  s.save_mode = false;
  AssignStoreFile(s.data, names.data);
  AssignStoreFile(s.index, names.index);
  AssignStoreFile(s.dialog, names.dialog);
  CreateFile(s.data);
  if (!StoreOk) {
    SavedStatus failed;
    FreeStore(made);
    failed.Restore();
    return;
  }
  bool with_index = key_count > 0;
  if (with_index) {
    CreateFile(s.index);
    if (!StoreOk) {
      MakeCleanup(made, false, 0);
      return;
    }
  } else {
    DeleteFile(s.index);
    ResetStoreStatus();
  }
  s.keys.assign(static_cast<size_t>(key_count + 1), KeyDescriptor{});
  KeyDescriptor& data = s.keys[0];
  data.free_head = -1;
  data.free_count = 0;
  data.allocated = 0;
  data.slot_length = section_length;
  data.header_dirty = true;
  data.allocated_from_free = true;
  s.modified = true;

  WriteFill(s.data, 0, section_length);
  if (StoreOk) {
    // Twenty zero bytes and the mark 1: the real counts reach the file at the first flush.
    DataHeader header{};
    header.free_head = 0;
    header.modified = 1;
    unsigned char bytes[kDataHeaderSize] = {};
    EncodeDataHeader(header, bytes);
    WriteAt(s.data, 0, kDataHeaderSize, bytes);
  }
  if (!StoreOk) {
    MakeCleanup(made, with_index, 0);
    return;
  }
  s.key_count = static_cast<int8_t>(key_count);
  s.index_section_length = 0;
  s.index_sections = 0;
  for (int i = 1; i <= key_count; ++i) {
    int length = keys[static_cast<size_t>(i - 1)].length;
    if (length < 1 || length > kMaxKeyLength) {
      MakeCleanup(made, with_index, kErrKeyLength);
      return;
    }
    KeyDescriptor& key = s.keys[static_cast<size_t>(i)];
    key.key_length = static_cast<uint8_t>(length);
    key.slot_length = SlotLength(length);
    key.key_offset = s.index_section_length;
    s.index_section_length += key.slot_length;
    key.entry_count = 0;
    key.free_head = -1;
    key.free_count = 0;
    key.allocated = 0;
    key.root = 0;
    key.duplicates = keys[static_cast<size_t>(i - 1)].duplicates != 0;
    ResetCursor(key);
    key.allocated_from_free = true;
    key.header_dirty = true;
  }
  if (with_index) {
    WriteFill(s.index, 0, s.index_section_length);
    if (!StoreOk) {
      MakeCleanup(made, with_index, 0);
      return;
    }
  }
  if (!EnterInList(made)) {
    MakeCleanup(made, with_index, kErrMakeNoHeap);
    return;
  }
  store = made;
}

void OpenStoreFiles(RecordStore*& store, const std::string& data_name,
                    const std::string& index_name, bool shared, bool accept_marked,
                    StoreAccess access) {
  ResetStoreStatus();
  if (IsOpenStore(store)) {
    SetStoreError(kErrStoreAlreadyOpen);
    return;
  }
  if (platform::HeapLargestBlock() < kStoreRecordBytes) {
    SetStoreError(kErrOpenNoHeap);
    return;
  }
  auto* opened = new RecordStore();
  RecordStore& s = *opened;
  Book(s, kStoreRecordBytes);
  s.shared = nullptr;
  s.save_mode = false;
  AssignStoreFile(s.data, data_name);
  AssignStoreFile(s.index, index_name);
  s.read_only = access != StoreAccess::kReadWrite;
  auto open = [&](StoreFile& file) {
    if (s.read_only) {
      OpenFileReadOnly(file, access == StoreAccess::kReadOnlyIgnoreHolders);
    } else {
      OpenFile(file, shared);
    }
  };
  open(s.data);
  if (!StoreOk) {
    OpenCleanup(opened, 0);
    return;
  }
  unsigned char bytes[kDataHeaderSize] = {};
  ReadAt(s.data, 0, kDataHeaderSize, bytes);
  if (!StoreOk) {
    OpenCleanup(opened, 0);
    return;
  }
  DataHeader header = DecodeDataHeader(bytes);
  KeyDescriptor data;
  data.free_head = header.free_head;
  data.free_count = header.free_count;
  data.allocated = header.allocated;
  data.slot_length = header.section_length;
  int key_count = header.key_count & 0xFF;  // the low byte of the int32
  uint8_t mark = header.modified;
  if (key_count > kMaxKeys) {
    OpenCleanup(opened, kErrHeaderKeyCount);
    return;
  }
  if (mark != 0 && !accept_marked) {
    // Not closed properly: the headers may be those of the last flush, or (before the
    // first flush) zeros, so nothing else in them is judged; the store must be rebuilt.
    OpenCleanup(opened, kErrNotClosedProperly);
    return;
  }
  if (data.slot_length < kDataHeaderSize || !HeaderSound(data, data.slot_length)) {
    OpenCleanup(opened, kErrDamagedStore);
    return;
  }
  if (!Book(s, int64_t{key_count + 1} * kOpenDescriptorBytes)) {
    OpenCleanup(opened, kErrOpenNoHeapKeys);
    return;
  }
  if (key_count > 0) {
    open(s.index);
    if (!StoreOk) {
      // A missing index file is made anew by a rebuild. One that is there but cannot be
      // opened (held by another program, no permission, a folder of that name) keeps its
      // error: a rebuild could not help, and one that started would move the data file.
      const bool missing = StoreError == kErrFileNotFound;
      OpenCleanup(opened, missing ? int16_t{kErrNotClosedProperly} : int16_t{0});
      return;
    }
  }
  s.key_count = static_cast<int8_t>(key_count);
  s.keys.assign(static_cast<size_t>(key_count + 1), KeyDescriptor{});
  s.keys[0] = data;
  s.keys[0].header_dirty = false;
  s.keys[0].allocated_from_free = false;
  s.index_sections = 0;
  s.index_section_length = 0;
  for (int i = 1; i <= key_count; ++i) {
    KeyDescriptor& key = s.keys[static_cast<size_t>(i)];
    key.key_offset = s.index_section_length;
    ReadHeader(s, i);
    if (!StoreOk) {
      OpenCleanup(opened, 0);
      return;
    }
    int length = KeyLengthOfSlot(key.slot_length);
    if (length == 0) {
      OpenCleanup(opened, kErrSlotLength);
      return;
    }
    key.key_length = static_cast<uint8_t>(length);
    s.index_section_length += key.slot_length;
    s.index_sections = std::max(s.index_sections, key.allocated);
    key.header_dirty = false;
    key.allocated_from_free = false;
    ResetCursor(key);
  }
  for (int i = 1; i <= key_count; ++i) {
    if (!HeaderSound(s.keys[static_cast<size_t>(i)], s.index_section_length)) {
      OpenCleanup(opened, kErrDamagedStore);
      return;
    }
  }
  s.modified = mark != 0;
  if (!EnterInList(opened)) {
    OpenCleanup(opened, kErrOpenNoHeap);
    return;
  }
  store = opened;
}

void OpenStore(RecordStore*& store, const std::string& name) {
  StoreFileNames names = StoreNames(name);
  OpenStoreFiles(store, names.data, names.index, false);
  if (!StoreOk) return;
  RecordStore& s = *store;
  AssignStoreFile(s.dialog, names.dialog);
  OpenFile(s.dialog, false);
  if (StoreOk) {
    // A journal was left behind by a change that did not end.
    DiscardPages(s);
    ReplayLeftOverJournal(s);
    if (!StoreOk) {
      SavedStatus failed;
      CloseFile(s.dialog);
      CloseStore(store);
      failed.Restore();
      return;
    }
    CloseFile(s.dialog);
    if (StoreOk) DeleteFile(s.dialog);
    if (!StoreOk) {
      SavedStatus failed;
      CloseStore(store);
      failed.Restore();
    }
    return;
  }
  if (StoreError == kErrFileNotFound) {
    ResetStoreStatus();
    return;
  }
  SavedStatus failed;
  CloseStore(store);
  failed.Restore();
}

void OpenStoreForInspection(RecordStore*& store, const std::string& name, bool ignore_holders) {
  StoreFileNames names = StoreNames(name);
  OpenStoreFiles(store, names.data, names.index, false, true,
                 ignore_holders ? StoreAccess::kReadOnlyIgnoreHolders : StoreAccess::kReadOnly);
}

void FlushStore(RecordStore& store) {
  ResetStoreStatus();
  if (!store.modified || SharedAndNetworkActive(store) || store.read_only) return;
  if (store.save_mode) {
    // A store in save mode carries no mark: the records and the data header its index
    // pages name must be on disk before those pages, or a power cut between the two
    // forces leaves keys that name records the data file never received.
    WriteDataHeaderAndCommit(store);
    if (!StoreOk) return;
  }
  if (store.key_count > 0) {
    FlushIndex(store, false);
    if (!StoreOk) return;
    bool kept = true;
    CommitFile(store.index, SharedAndNetworkActive(store), &kept);
    if (!StoreOk) return;
  }
  if (store.must_rebuild) {
    // A page change never reached the index file: the mark stays set, the store must be
    // rebuilt.
    SetStoreError(kErrDamagedStore);
    return;
  }
  // (A store in save mode forced its data file first.)
  if (!store.save_mode) {
    WriteDataHeaderAndCommit(store);
    if (!StoreOk) return;
  }
  store.modified = false;
}

void FlushAllStores() {
  ResetStoreStatus();
  for (RecordStore* store : std::vector<RecordStore*>(OpenStoreList())) {
    FlushStore(*store);
    if (!StoreOk) return;
  }
}

void CloseStore(RecordStore*& store) {
  ResetStoreStatus();
  if (!IsOpenStore(store)) {
    SetStoreError(kErrCloseNotOpen);
    return;
  }
  RecordStore& s = *store;
  // A save-mode transaction still open at the close (the program ends in the middle of a
  // contact) is rolled back: a close never makes half of one final.
  AbandonSavedTransaction(s);
  ResetStoreStatus();
  // A drive that is not ready leaves everything open, so that the caller can retry.
  FileExists(s.data);
  if (!StoreOk && StoreError == kErrDriveNotReady) return;
  if (s.key_count > 0) {
    FileExists(s.index);
    if (!StoreOk && StoreError == kErrDriveNotReady) return;
  }
  ResetStoreStatus();
  bool ok = true;
  bool writes = !SharedAndNetworkActive(s) && !s.save_mode && !s.read_only;
  if (writes) {
    FlushIndex(s, true);
    ok = ok && StoreOk;
  } else {
    DiscardPages(s);
  }
  if (s.save_mode && s.data.unforced) {
    // No mark covers a store in save mode: its records go to disk before the index pages
    // that name them, which closing the index file forces.
    bool kept = true;
    CommitFile(s.data, false, &kept);
    ok = ok && StoreOk;
  }
  if (s.key_count > 0) {
    CloseFile(s.index);
    ok = ok && StoreOk;
  }
  if (writes) {
    // A lost page write leaves the store marked as not closed properly. A store that
    // holds no change since its last flush loses nothing when a step of its close fails:
    // it is not marked (a database that was only read stays as it was).
    const bool changed = s.modified || s.must_rebuild;
    ok = ok && !s.must_rebuild;
    uint8_t mark = 1;
    if (ok) ReadAt(s.data, kDataModified, 1, &mark);
    ok = ok && StoreOk;
    if ((ok && mark != 0) || (!ok && changed)) {
      WriteDataHeader(s, ok ? 0 : 1);
      ok = ok && StoreOk;
    }
  }
  CloseFile(s.data);
  ok = ok && StoreOk;
  if (s.save_mode || s.shared != nullptr) {
    if (s.dialog.IsOpen()) {
      CloseFile(s.dialog);
      // A journal that a failed rollback left behind is the only way back to a sound
      // store: it stays for the next open to replay.
      bool journal_pending = s.save_mode && s.must_rebuild;
      if (StoreOk && !NetworkedShared(s) && !journal_pending) DeleteFile(s.dialog);
    }
  }
  // Anything still open after a failure is closed without further report.
  if (s.index.IsOpen()) platform::Os().Close(s.index.handle);
  if (s.data.IsOpen()) platform::Os().Close(s.data.handle);
  if (s.dialog.IsOpen()) platform::Os().Close(s.dialog.handle);
  RemoveFromList(store);
  store = nullptr;
  ResetStoreStatus();
  if (!ok) SetStoreError(kErrCloseFailed);
}

void DeleteStoreFiles(const std::string& name) {
  ResetStoreStatus();
  StoreFileNames names = StoreNames(name);
  StoreFile file;
  AssignStoreFile(file, names.data);
  DeleteFile(file);
  if (!StoreOk) return;
  AssignStoreFile(file, names.index);
  DeleteFile(file);
  AssignStoreFile(file, names.dialog);
  DeleteFile(file);
  ResetStoreStatus();
}

}  // namespace dorvik
