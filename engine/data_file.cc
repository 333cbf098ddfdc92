#include "engine/data_file.h"

#include "engine/index_layout.h"
#include "engine/network.h"
#include "engine/page_pool.h"
#include "engine/status.h"

namespace dorvik {

namespace {

int32_t SectionPosition(const RecordStore& store, int32_t number) {
  return static_cast<int32_t>(int64_t{number} * store.SectionLength());
}

}  // namespace

void MarkStoreModified(RecordStore& store) {
  if (store.modified) return;
  store.modified = true;
  if (!store.save_mode) {
    const unsigned char mark = 1;
    WriteAt(store.data, kHdrModified, 1, &mark);
    if (!StoreOk) {
      // The mark is not on disk: the next change must try again.
      store.modified = false;
      return;
    }
  }
  if (CommitOnDirty && !NetworkedShared(store)) {
    bool kept = true;
    CommitFile(store.data, store.shared != nullptr, &kept);
  }
}

void AddRecord(RecordStore& store, int32_t* record_number, const void* record) {
  ResetStoreStatus();
  MarkStoreModified(store);
  if (!StoreOk) return;
  // In save mode the data header's before-image is kept here and journalled after the
  // allocation.
  int32_t number = AllocateSection(store, 0);
  if (!StoreOk) return;
  *record_number = number;
  bool appended = !store.DataDescriptor().allocated_from_free;
  PutRecord(store, number, record);
  if (!StoreOk) {
    // An appended section is given back, so the next add reuses its number.
    if (appended) store.DataDescriptor().allocated -= 1;
    return;
  }
}

void GetRecord(RecordStore& store, int32_t record_number, void* record) {
  ResetStoreStatus();
  ReadAt(store.data, SectionPosition(store, record_number), store.SectionLength(), record);
}

void PutRecord(RecordStore& store, int32_t record_number, const void* record) {
  ResetStoreStatus();
  if (record_number == 0) {
    SetStoreError(kErrPutRecordZero);
    return;
  }
  MarkStoreModified(store);
  if (!StoreOk) return;
  WriteAt(store.data, SectionPosition(store, record_number), store.SectionLength(), record);
}

void DeleteRecord(RecordStore& store, int32_t record_number) {
  ResetStoreStatus();
  if (record_number == 0) {
    SetStoreError(kErrDeleteRecordZero);
    return;
  }
  MarkStoreModified(store);
  if (!StoreOk) return;
  FreeSection(store, 0, record_number);
}

int32_t UsedRecordCount(const RecordStore& store) {
  return store.keys[0].allocated - store.keys[0].free_count;
}

}  // namespace dorvik
