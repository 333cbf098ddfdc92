#include "engine/repair/repair_support.h"

#include "engine/data/data_file.h"
#include "engine/files/files.h"
#include "engine/format/data_format.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "engine/records/section_buffer.h"
#include "engine/records/var_records.h"
#include "engine/sections/sections.h"
#include "engine/store/store.h"
#include "platform/heap.h"

namespace dorvik {

bool RecordBuffer::Reserve(int32_t size) {
  if (size <= Size()) return true;
  if (!platform::HeapTake(size - Size())) return false;
  bytes_.resize(static_cast<size_t>(size));
  return true;
}

void RecordBuffer::Release() {
  platform::HeapGive(Size());
  bytes_.clear();
  bytes_.shrink_to_fit();
}

bool NewStoreArgumentsSound(int32_t section_length, int16_t key_count, const KeyTable& keys) {
  if (section_length < kDataHeaderSize) {
    SetStoreError(kErrSectionTooShort);
    return false;
  }
  if (key_count < 0 || key_count > kMaxKeys) {
    SetStoreError(kErrKeyCount);
    return false;
  }
  for (int i = 0; i < key_count; ++i) {
    int length = keys[static_cast<size_t>(i)].length;
    if (length < 1 || length > kMaxKeyLength) {
      SetStoreError(kErrKeyLength);
      return false;
    }
  }
  return true;
}

bool EnsureSectionBuffer(int32_t length) {
  if (SectionBuffer.buffer != nullptr && SectionBuffer.size >= length) return true;
  FreeSectionBuffer();
  if (!AllocSectionBuffer(static_cast<uint16_t>(length))) {
    SetStoreError(kErrRebuildNoHeap);
    return false;
  }
  return true;
}

void CloseKeepingMark(RecordStore*& store) {
  ResetStoreStatus();
  RecordStore& s = *store;
  bool kept = true;
  if (s.key_count > 0) {
    FlushIndex(s, false);
    if (StoreOk) CommitFile(s.index, false, &kept);
  }
  if (StoreOk) WriteDataHeader(s, 1);
  if (StoreOk) CommitFile(s.data, false, &kept);
  if (!StoreOk) {
    KeptStatus failed;
    AbandonStore(store);
    failed.Restore();
    return;
  }
  // Everything is on disk; the close only has to leave the mark as it is.
  MarkForRebuild(s);
  CloseStore(store);
  ResetStoreStatus();
}

void AbandonStore(RecordStore*& store) {
  KeptStatus status;
  if (store != nullptr && IsOpenStore(store)) {
    MarkForRebuild(*store);
    CloseStore(store);
  }
  status.Restore();
}

void FinishStore(RecordStore*& store) {
  FlushStore(*store);
  if (!StoreOk) {
    KeptStatus failed;
    AbandonStore(store);
    failed.Restore();
    return;
  }
  CloseStore(store);
}

bool KeyPasses::ReadRecord(int32_t section, bool* head, uint16_t* length) {
  const int32_t section_length = store.SectionLength();
  GetRecord(store, section, buffer.Data());
  if (!StoreOk) return false;
  *head = GetInt32(buffer.Data()) == 0;
  if (!*head) return true;  // a free or continuation section
  SectionTrailer trailer = DecodeSectionTrailer(buffer.Data() + TrailerOffset(section_length));
  if (trailer.next == 0) {
    // The head holds the whole record, and it is in the buffer already.
    if (trailer.length > HeadCapacity(section_length)) {
      ReportDamage(store);
      return false;
    }
    *length = trailer.length;
    return true;
  }
  uint16_t total = 0;
  VarRecordLength(store, section, &total);
  if (!StoreOk) return false;
  if (!buffer.Reserve(total)) {
    SetStoreError(kErrRebuildNoHeap);
    return false;
  }
  GetVarRecordPart(store, section, buffer.Data(), total, length);
  return StoreOk;
}

void KeyPasses::Run() {
  ResetStoreStatus();
  const int32_t sections = store.DataDescriptor().allocated;
  for (int t = 1; t <= store.key_count; ++t) {
    int32_t records_read = 0;
    int32_t keys_written = 0;
    for (int32_t s = 1; s <= sections; ++s) {
      bool head = false;
      uint16_t length = 0;
      if (!ReadRecord(s, &head, &length)) return;
      if (!head) continue;
      ++records_read;
      std::string key = builder(buffer.Data(), static_cast<int16_t>(t)).substr(0, kMaxKeyLength);
      AddKey(store, t, s, key);
      if (StoreOk) {
        ++keys_written;
      } else if (StoreError == kErrEntryExists) {
        // A duplicate on a key without duplicates: the later record goes, with the keys
        // it received in the earlier passes and all its sections.
        log.Write(key, t, buffer.Data(), length);
        if (!StoreOk) return;
        for (int k = 1; k < t; ++k) {
          std::string earlier =
              builder(buffer.Data(), static_cast<int16_t>(k)).substr(0, kMaxKeyLength);
          DeleteKey(store, k, s, earlier);
          if (!StoreOk && StoreError != kErrNoSuchEntry) return;
        }
        DeleteVarRecord(store, s);
        if (!StoreOk) return;
      } else {
        return;
      }
      if (RebuildProgress != nullptr) {
        RebuildProgress(static_cast<uint16_t>(t), records_read, keys_written, buffer.Data(),
                        length);
      }
    }
  }
  ResetStoreStatus();
}

}  // namespace dorvik
