#include "engine/data/data_file.h"

#include <climits>

#include "engine/base/status.h"
#include "engine/format/index_format.h"
#include "engine/journal/journal.h"
#include "engine/pager/page_pool.h"
#include "engine/sections/sections.h"

namespace dorvik {

namespace {

// The position of section n, or -1 when the section would lie past the largest file
// position (signed 32-bit).
int32_t SectionPosition(const RecordStore& store, int32_t number) {
  int64_t position = int64_t{number} * store.SectionLength();
  if (number < 0 || position + store.SectionLength() > int64_t{INT32_MAX} + 1) return -1;
  return static_cast<int32_t>(position);
}

// A record of the store: a section that has been given out.
bool IsRecordNumber(const RecordStore& store, int32_t number) {
  return number >= 1 && number <= store.keys[0].allocated;
}

// In save mode the data header reaches the file after every add and delete: with the
// data file forced to disk, except in networked shared use, where the lock protocol
// forces nothing.
void WriteSavedDataHeader(RecordStore& store) {
  if (store.transaction.open) return;  // written at the transaction's commit
  if (!NetworkedShared(store)) {
    WriteDataHeaderAndCommit(store);
    return;
  }
  WriteDataHeader(store, 0);
  if (StoreOk) store.DataDescriptor().header_dirty = false;
}

// Keeps the failure that makes the operation roll back, for the message that reports the
// rolled-back number in its place (a number of that class is no cause of its own).
void KeepRolledBackCause() {
  if (ErrorClassOf(StoreError) == 3) return;
  RolledBackError = StoreError;
  RolledBackDosError = LastDosError;
}

}  // namespace

void EndSavedOperation(RecordStore& store, int16_t rolled_back) {
  if (store.transaction.open) {
    if (StoreOk) return;  // the transaction commits as a whole
    KeepRolledBackCause();
    // The whole transaction goes: every operation of it is in the journal.
    DiscardPages(store);
    RollBackJournal(store);
    ClearJournalMarks();
    const bool open = store.transaction.open;
    store.transaction = SavedTransaction{};
    store.transaction.open = open;
    store.transaction.rolled_back = true;
    if (StoreOk) {
      SetStoreError(rolled_back);
    } else {
      MarkForRebuild(store);
    }
    return;
  }
  if (StoreOk) {
    // Cutting the journal is what makes the change final. When the cut itself fails the
    // journal still holds every before-image: the change is rolled back like any other
    // failed one, so that what is reported is what the files hold. (When only the force
    // after the cut fails, the change stays and the force error is reported.)
    WriteAt(store.dialog, kJournalStart, 0, nullptr);
    if (StoreOk) {
      if (!NetworkedShared(store)) ForceJournal(store);
      return;
    }
  }
  KeepRolledBackCause();
  DiscardPages(store);  // the rollback writes the files; no buffer keeps a later page
  RollBackJournal(store);
  if (StoreOk) {
    SetStoreError(rolled_back);  // the store is as it was before the operation
  } else {
    MarkForRebuild(store);  // 10180: the journal could not undo the change
  }
}

void MarkStoreModified(RecordStore& store) {
  if (store.modified) return;
  store.modified = true;
  if (!store.save_mode) {
    WriteModifiedMark(store, 1);
    // The mark must be on disk before anything it covers: DOS wrote through in the order
    // of the writes, a page cache does not, and a power cut that kept a changed index
    // page without the mark would leave a store that claims to be closed properly.
    bool kept = true;
    if (StoreOk) CommitFile(store.data, store.shared != nullptr, &kept);
    // The mark is not on disk: the next change must try again.
    if (!StoreOk) store.modified = false;
    return;
  }
  if (kEngineSettings.commit_on_dirty && !NetworkedShared(store)) {
    bool kept = true;
    CommitFile(store.data, store.shared != nullptr, &kept);
  }
}

void AddRecord(RecordStore& store, int32_t* record_number, const void* record) {
  ResetStoreStatus();
  const bool saved = store.save_mode;
  // The data header as it was (its before-image, and the descriptor itself, which is put
  // back when its before-image never reached the journal).
  const HeaderImage before = HeaderImageOf(store, 0);
  const KeyDescriptor before_descriptor = store.DataDescriptor();
  [&] {
    MarkStoreModified(store);
    if (!StoreOk) return;
    int32_t number = AllocateSection(store, 0);
    if (!StoreOk) return;
    *record_number = number;
    KeyDescriptor& data = store.DataDescriptor();
    bool appended = !data.allocated_from_free;
    if (saved) {
      JournalHeader(store, 0, before, appended ? kNoChainValue : data.free_head);
      if (!StoreOk) {
        int16_t error = StoreError;
        data = before_descriptor;
        SetStoreError(error);
        return;
      }
      // Inside a transaction only a section taken from the free chain (written over in
      // place) needs the journal on disk first; an appended one lies past what the
      // journaled header gives out.
      if (!NetworkedShared(store) && (!store.transaction.open || !appended)) ForceJournal(store);
      if (!StoreOk) return;
    }
    PutRecord(store, number, record);
    if (!StoreOk) {
      // An appended section is given back, so the next add reuses its number.
      if (appended) data.allocated -= 1;
      return;
    }
    if (saved) WriteSavedDataHeader(store);
  }();
  if (saved) EndSavedOperation(store, kErrSaveAddRecord);
}

void GetRecord(RecordStore& store, int32_t record_number, void* record) {
  ResetStoreStatus();
  int32_t position = SectionPosition(store, record_number);
  if (position < 0) {
    SetStoreError(kErrShortRead);  // no file reaches that far
    return;
  }
  ReadAt(store.data, position, store.SectionLength(), record);
}

void PutRecord(RecordStore& store, int32_t record_number, const void* record) {
  ResetStoreStatus();
  // Number 0, and a number that was never given out (writing it would put a record
  // where a later add appends another).
  if (!IsRecordNumber(store, record_number)) {
    SetStoreError(kErrPutRecordZero);
    return;
  }
  MarkStoreModified(store);
  if (!StoreOk) return;
  WriteAt(store.data, SectionPosition(store, record_number), store.SectionLength(), record);
  if (StoreOk && store.save_mode && !NetworkedShared(store) && !store.transaction.open) {
    WriteDataHeaderAndCommit(store);
  }
}

void DeleteRecord(RecordStore& store, int32_t record_number) {
  ResetStoreStatus();
  // Number 0, and a number that was never given out (its section would enter the free
  // chain and later be handed out beside an appended one).
  if (!IsRecordNumber(store, record_number)) {
    SetStoreError(kErrDeleteRecordZero);
    return;
  }
  const bool saved = store.save_mode;
  [&] {
    MarkStoreModified(store);
    if (!StoreOk) return;
    if (saved) {
      unsigned char word[4] = {};
      ReadAt(store.data, SectionPosition(store, record_number), 4, word);
      if (!StoreOk) return;
      JournalDeletedRecord(store, record_number, GetInt32(word));
      if (!StoreOk) return;
      if (!NetworkedShared(store)) ForceJournal(store);
      if (!StoreOk) return;
    }
    FreeSection(store, 0, record_number);
    if (!StoreOk) return;
    if (saved) WriteSavedDataHeader(store);
  }();
  if (saved) EndSavedOperation(store, kErrSaveDeleteRecord);
}

void BeginSavedTransaction(RecordStore& store) {
  ResetStoreStatus();
  store.transaction = SavedTransaction{};
  store.transaction.open = store.save_mode;
}

void CommitSavedTransaction(RecordStore& store) {
  ResetStoreStatus();
  if (!store.transaction.open) return;
  if (store.transaction.rolled_back) {
    store.transaction = SavedTransaction{};
    return;
  }
  // The journal first, then the pages, the key headers and the data header, each file
  // forced (in networked shared use the lock protocol forces nothing), and last the cut
  // that makes the whole change final.
  const bool forces = !NetworkedShared(store);
  if (forces) ForceJournal(store);
  if (StoreOk) {
    ClearJournalMarks();
    FlushIndex(store, false);
  }
  if (StoreOk && forces && store.key_count > 0) {
    bool kept = true;
    CommitFile(store.index, SharedAndNetworkActive(store), &kept);
  }
  // From here on the steps are those of a single operation's end.
  store.transaction = SavedTransaction{};
  if (StoreOk) WriteSavedDataHeader(store);
  EndSavedOperation(store, kErrSaveAddRecord);
}

void AbandonSavedTransaction(RecordStore& store) {
  if (!store.transaction.open) return;
  SavedStatus kept;
  if (!store.transaction.rolled_back) {
    ResetStoreStatus();
    SetStoreError(kErrSaveAddRecord);
    EndSavedOperation(store, kErrSaveAddRecord);
  }
  store.transaction = SavedTransaction{};
  kept.Restore();
}

int32_t UsedRecordCount(const RecordStore& store) {
  ResetStoreStatus();
  return store.keys[0].allocated - store.keys[0].free_count;
}

}  // namespace dorvik
