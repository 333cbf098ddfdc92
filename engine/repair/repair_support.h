// What rebuild and reorganise share: record buffers booked on the heap, the moves of a
// store between "marked" and "sound" on disk, and the key passes that fill a new index
// from the records of a data file.
//
// A store under repair stays marked modified on disk from the moment its data file is in
// place until its key passes have ended and everything is forced to disk: a repair that
// is interrupted anywhere leaves a store that the next open refuses (10010), so that it is
// repaired again, and never one that opens with records missing from its keys.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/callbacks.h"
#include "engine/base/status.h"
#include "engine/repair/duplicate_log.h"
#include "engine/repair/repair_files.h"
#include "engine/state/record_store.h"
#include "engine/store/store.h"

namespace dorvik {

// What a repair has to say in its log (name.MSG): the records it left out and those it
// removed as duplicates, gathered while it runs and written only when it has succeeded,
// so that a repair that fails leaves an older log as it was.
class RepairLog {
 public:
  RepairLog(std::string name, DuplicateLog::Layout layout)
      : name_(std::move(name)), layout_(layout) {}
  // One line per record that could not be read whole.
  void LeftOut(int32_t head, const std::string& what, const std::string& key);
  void Duplicate(const std::string& key, int key_number, const uint8_t* record, uint16_t length);
  bool Empty() const { return text_.empty(); }
  // Writes the log when it holds anything (replacing an older one); the status as
  // DuplicateLog::Write gives it.
  void Save();

 private:
  std::string name_;
  DuplicateLog::Layout layout_;
  std::string text_;
};

// Keeps a failure across the cleanup steps that follow it.
struct KeptStatus {
  bool ok = StoreOk;
  int16_t error = StoreError;
  uint16_t dos_error = LastDosError;
  uint8_t dos_function = LastDosFunction;
  void Restore() const {
    ResetStoreStatus();
    StoreOk = ok;
    StoreError = error;
    LastDosError = dos_error;
    LastDosFunction = dos_function;
  }
};

// A record buffer whose bytes are booked on the heap account.
class RecordBuffer {
 public:
  RecordBuffer() = default;
  ~RecordBuffer() { Release(); }
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;

  // Grows the buffer to at least size bytes; false when the heap cannot give them.
  bool Reserve(int32_t size);
  void Release();
  bool Held() const { return !bytes_.empty(); }
  int32_t Size() const { return static_cast<int32_t>(bytes_.size()); }
  uint8_t* Data() { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

// What MakeStore would refuse, checked before any file is moved, so that a repair that
// could not make its new store leaves the old one where it is: a key count outside
// 0..10 (10050), a key length outside 1..30 (10055), a section length below 21 (10020).
bool NewStoreArgumentsSound(int32_t section_length, int16_t key_count, const KeyTable& keys);

// Makes the SectionBuffer at least length bytes; 10411 when the heap cannot give it.
bool EnsureSectionBuffer(int32_t length);

// The first steps of a rebuild or reorganise, before its new store is made: 10410 when
// there is neither a data file nor a saved one; refused when the repair could not finish
// (RepairMayStart); then the data and index files moved aside (SetAside), with a cause
// for LastRepair when that fails. False with the status; nothing moved then stays moved.
bool BeginRepair(const RepairFileSet& files);

// Closes a store whose records are in place but whose keys are not: pages and key
// headers written and forced to disk, the data header written with the mark 1 and forced
// to disk, then the store closed with the mark left set.
void CloseKeepingMark(RecordStore*& store);
// Closes a store after a failure, leaving its mark set; the status is not changed.
void AbandonStore(RecordStore*& store);
// Ends a repair: everything forced to disk with the mark cleared, then the close. The
// status is that of the close, or of the first failed step (the store then stays marked).
void FinishStore(RecordStore*& store);

// Ends a repair whose key passes are done: the store must pass VerifyRepairedStore
// (otherwise 10190, and LastRepair.cause tells what was found); then it is closed sound
// (FinishStore), the log is written, and the set-aside files are dropped, which makes the
// repair done. LastRepair gets the counts. On failure the caller puts the files back.
void FinishRepair(RecordStore*& store, const RepairFileSet& files,
                  const std::vector<DataReference>& records, KeyBuilder builder, RepairLog& log,
                  int32_t left_out);

// The key passes: for each key number t = 1..key count, every record of records (head
// sections, in this order) is read and key t of it inserted. A record whose key is
// refused as a duplicate is logged, loses the keys of the earlier passes, is deleted and
// leaves records. The progress procedure, when set, is called after every record.
struct KeyPasses {
  RecordStore& store;
  KeyBuilder builder;
  RecordBuffer& buffer;
  RepairLog& log;
  std::vector<DataReference>& records;
  void Run();

 private:
  bool ReadRecord(int32_t section, uint16_t* length);
};

}  // namespace dorvik
