// The data file of a store: fixed-length records in equal sections.
//
// Data file header (21 bytes at offset 0; the rest of section 0 carries nothing):
//   0  int32  head of the free chain (most recently freed section, -1 when empty)
//   4  int32  sections on the free chain
//   8  int32  sections allocated (highest section number given out)
//  12  int32  section length L
//  16  int32  key count of the store (read back as its low byte)
//  20  byte   modified mark: 1 while the store is open, changed and not yet flushed
// A free section holds the number of the next free section in its first 4 bytes (-1 at
// the end); the chain is last-in first-out. Record numbers are section numbers; 0 is
// never a record.
#pragma once

#include <cstdint>

#include "engine/state/record_store.h"

namespace dorvik {

void AddRecord(RecordStore& store, int32_t* record_number, const void* record);
// Reads L bytes of section n (0 reads the header section; past the end gives 10070).
// Put and delete refuse a number that is 0 or was never given out (10130, 10135).
void GetRecord(RecordStore& store, int32_t record_number, void* record);
void PutRecord(RecordStore& store, int32_t record_number, const void* record);
void DeleteRecord(RecordStore& store, int32_t record_number);
int32_t UsedRecordCount(const RecordStore& store);
// The first change after an open, flush or unlock writes the modified mark 1.
void MarkStoreModified(RecordStore& store);
// Ends an operation of a store in save mode: commits the journal when the operation
// succeeded; otherwise rolls it back and reports rolled_back (10001..10004: the store is
// as before), or 10180 with the store marked for a rebuild when the rollback failed.
void EndSavedOperation(RecordStore& store, int16_t rolled_back);

// A save-mode transaction over several operations (see SavedTransaction in
// record_store.h): begun, then committed as a whole, or abandoned (rolled back). Outside
// save mode these do nothing. A commit that fails rolls
// the transaction back and reports 10001 (10180 with the store marked when even the
// rollback failed); after an operation of it failed (and rolled it back) the commit only
// ends it. Abandon keeps the status as it was.
void BeginSavedTransaction(RecordStore& store);
void CommitSavedTransaction(RecordStore& store);
void AbandonSavedTransaction(RecordStore& store);

}  // namespace dorvik
