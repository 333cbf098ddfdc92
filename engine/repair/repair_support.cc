/*
 * Carries a store through a repair, from the first file move to the dropping of the set-aside
 * files. It checks the new store's arguments before anything moves, then moves files aside
 * (BeginRepair). It closes the store with its rebuild mark kept or cleared, runs the key passes
 * that index every surviving record, and ends in FinishRepair. Wherever a step fails, a KeptStatus
 * carries that first status across the cleanup calls that would otherwise reset it.
 */
#include "engine/repair/repair_support.h"

#include <algorithm>

#include "engine/data/data_file.h"
#include "engine/files/files.h"
#include "engine/format/data_format.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "engine/records/section_buffer.h"
#include "engine/records/var_records.h"
#include "engine/repair/repair_files.h"
#include "engine/repair/repair_scan.h"
#include "engine/repair/repair_verify.h"
#include "engine/sections/sections.h"
#include "engine/store/store.h"
#include "platform/heap.h"

namespace dorvik {

// Only growth is booked, and only the difference: 200 bytes held and 512 wanted takes 312 from the
// heap account. A smaller request leaves the buffer as it is.
bool RecordBuffer::Reserve(int32_t size) {
  if (size <= Size()) return true;
  if (!platform::HeapTake(size - Size())) return false;
  bytes_.resize(static_cast<size_t>(size));
  return true;
}

// Gives back exactly what Reserve booked, then frees the vector's storage as well.
void RecordBuffer::Release() {
  platform::HeapGive(Size());
  bytes_.clear();
  bytes_.shrink_to_fit();
}

// Only the first key_count entries of keys are checked. The error set names the first rule broken,
// tested in the order section length, key count, key length.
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

// A buffer that is already long enough is kept. Otherwise the old one is freed first, so at most
// one section buffer is held.
bool EnsureSectionBuffer(int32_t length) {
  if (SectionBuffer.buffer != nullptr && SectionBuffer.size >= length) return true;
  FreeSectionBuffer();
  if (!AllocSectionBuffer(static_cast<uint16_t>(length))) {
    SetStoreError(kErrRebuildNoHeap);
    return false;
  }
  return true;
}

bool BeginRepair(const RepairFileSet& files) {
  if (!NameExists(files.data) && !NameExists(files.saved)) {
    SetStoreError(kErrNoSavedFile);
    return false;
  }
  if (!RepairMayStart(files)) return false;
  // failed holds the status SetAside left. A cause SetAside already gave is kept, and the status
  // is put back after the cause is written.
  if (!SetAside(files)) {
    KeptStatus failed;
    if (LastRepair.cause.empty()) LastRepair.cause = "the data file could not be moved aside";
    failed.Restore();
    return false;
  }
  return true;
}

void CloseKeepingMark(RecordStore*& store) {
  // The index is flushed and committed before the data header is written with mark 1. A failure at
  // any step abandons the store with the status of that step.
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
  // The status taken on entry is put back at the end, so marking and closing never replace the
  // caller's failure. A null or already closed store is left alone.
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

// For example: Record at section 12 left out: bad link; key 1 "AB". The key part appears only when
// key is not empty, and each line ends with CR LF.
void RepairLog::LeftOut(int32_t head, const std::string& what, const std::string& key) {
  text_ += "Record at section " + std::to_string(head) + " left out: " + PrintableText(what);
  if (!key.empty()) text_ += "; key 1 \"" + PrintableText(key) + "\"";
  text_ += "\r\n";
}

void RepairLog::Duplicate(const std::string& key, int key_number, const uint8_t* record,
                          uint16_t length) {
  text_ += DuplicateLog::Entry(layout_, key, key_number, record, length);
}

void RepairLog::Save() {
  // The reset makes an empty log a success. After writing, written holds the write's status, so
  // Close cannot change what the caller sees.
  ResetStoreStatus();
  if (text_.empty()) return;
  DuplicateLog log(name_, layout_);
  log.WriteText(text_);
  KeptStatus written;
  log.Close();
  written.Restore();
}

void FinishRepair(RecordStore*& store, const RepairFileSet& files,
                  const std::vector<DataReference>& records, KeyBuilder builder, RepairLog& log,
                  int32_t left_out) {
  std::string problem;
  // The check runs before the store is closed sound. Only a check failure, not an I/O failure
  // (StoreOk already false), sets 10190 and the cause.
  if (!VerifyRepairedStore(*store, records, builder, &problem)) {
    if (StoreOk) {
      LastRepair.cause = "the repaired store did not pass its check: " + problem;
      SetStoreError(kErrDamagedStore);
    }
    return;
  }
  FinishStore(store);
  if (!StoreOk) return;
  // The log is written only after a successful close and before the set-aside files are dropped. A
  // failure up to here still leaves those files in place.
  log.Save();
  if (!StoreOk) {
    KeptStatus failed;
    LastRepair.cause = files.log + " could not be written";
    failed.Restore();
    return;
  }
  if (!DropSetAside(files)) {
    KeptStatus failed;
    LastRepair.cause = files.saved + " could not be deleted";
    failed.Restore();
    return;
  }
  LastRepair.kept = static_cast<int32_t>(records.size());
  LastRepair.left_out = left_out;
  LastRepair.cause.clear();
}

bool KeyPasses::ReadRecord(int32_t section, uint16_t* length) {
  uint16_t total = 0;
  VarRecordLength(store, section, &total);
  if (!StoreOk) return false;
  // The buffer holds the record's full length, and never less than one section. It is reused
  // across records, so it only grows.
  if (!buffer.Reserve(std::max<int32_t>(total, store.SectionLength()))) {
    SetStoreError(kErrRebuildNoHeap);
    return false;
  }
  GetVarRecordPart(store, section, buffer.Data(), total, length);
  return StoreOk;
}

void KeyPasses::Run() {
  ResetStoreStatus();
  // Each pass reads only the records that survived the earlier ones. With records 5, 9 and 12,
  // where 9 is refused on key 2, pass 2 ends with 5 and 12, and pass 3 reads two records.
  for (int t = 1; t <= store.key_count; ++t) {
    int32_t records_read = 0;
    int32_t keys_written = 0;
    size_t kept = 0;  // records that stay, moved to the front of records in their order
    for (size_t i = 0; i < records.size(); ++i) {
      const DataReference s = records[i];
      uint16_t length = 0;
      if (!ReadRecord(s, &length)) return;
      ++records_read;
      std::string key = builder(buffer.Data(), static_cast<int16_t>(t)).substr(0, kMaxKeyLength);
      AddKey(store, t, s, key);
      if (StoreOk) {
        ++keys_written;
        records[kept++] = s;
      } else if (StoreError == kErrEntryExists) {
        // A duplicate on a key without duplicates: the later record goes, with the keys
        // it received in the earlier passes and all its sections.
        log.Duplicate(key, t, buffer.Data(), length);
        for (int k = 1; k < t; ++k) {
          // The key is rebuilt and cut exactly as it was when inserted, so DeleteKey finds the
          // same text.
          std::string earlier =
              builder(buffer.Data(), static_cast<int16_t>(k)).substr(0, kMaxKeyLength);
          DeleteKey(store, k, s, earlier);
          if (!StoreOk) return;
        }
        DeleteVarRecord(store, s);
        if (!StoreOk) return;
        ++LastRepair.duplicates;
      } else {
        return;
      }
      if (RebuildProgress != nullptr) {
        RebuildProgress(static_cast<uint16_t>(t), records_read, keys_written, buffer.Data(),
                        length);
      }
    }
    records.resize(kept);
  }
  ResetStoreStatus();
}

}  // namespace dorvik
