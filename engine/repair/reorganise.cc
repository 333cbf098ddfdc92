/*
 * Rewrites a store by first checking the section lengths, key count and key table, then moving the
 * old files aside with BeginRepair and surveying the saved data file. It then makes a new store
 * and adds each kept record through the converter, in the order of its head. Next it logs the
 * records that were left out, inserts every key with KeyPasses, and ends with FinishRepair. Any
 * failure after BeginRepair goes through one path that closes the saved file, abandons the new
 * store and puts the files back. ReorganiseStore is ConvertStore with one section length, no extra
 * bytes and KeepUsedRecord.
 */
#include "engine/repair/reorganise.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/data/data_file.h"
#include "engine/files/files.h"
#include "engine/format/data_format.h"
#include "engine/records/var_records.h"
#include "engine/repair/rebuild.h"
#include "engine/repair/repair_files.h"
#include "engine/repair/repair_scan.h"
#include "engine/repair/repair_support.h"

namespace dorvik {

bool KeepUsedRecord(const uint8_t* old_record, uint8_t* new_record, uint16_t& length) {
  // A record is kept only when its first four bytes read as zero; ConvertStore pads shorter
  // records to four bytes, so this read stays inside the buffer.
  if (GetInt32(old_record) != 0) return false;
  std::memcpy(new_record, old_record, length);
  return true;
}

void ReorganiseStore(const std::string& names, int32_t section_length, int16_t key_count,
                     const KeyTable& keys, KeyBuilder builder) {
  ConvertStore(names, section_length, key_count, keys, section_length, 0, builder, KeepUsedRecord);
}

void ConvertStore(const std::string& names, int32_t new_length, int16_t key_count,
                  const KeyTable& keys, int32_t old_length, int16_t extra, KeyBuilder builder,
                  RecordConverter converter) {
  ResetStoreStatus();
  LastRepair = RepairOutcome{};
  std::string data_name;
  std::string rest;
  std::string index_name;
  std::string save_name;
  SplitStoreName(names, &data_name, &rest);
  SplitStoreName(rest, &index_name, &save_name);
  // A third name equal to the index name counts as no save name, and the data name is used for the
  // .SAV file.
  const bool save_present = save_name != index_name;
  if (!save_present) save_name = data_name;
  const RepairFileSet files = RepairFilesOf(data_name, index_name, save_name, save_present);

  if (old_length > kMaxRepairSectionLength || new_length > kMaxRepairSectionLength) {
    SetStoreError(kErrRebuildSectionLength);
    return;
  }
  if (old_length < kDataHeaderSize) {
    SetStoreError(kErrSectionTooShort);
    return;
  }
  if (!NewStoreArgumentsSound(new_length, key_count, keys)) return;
  // One buffer serves both files, so it is sized for the longer section: old 400 and new 100 gives
  // 400.
  if (!EnsureSectionBuffer(std::max(old_length, new_length))) return;
  if (!BeginRepair(files)) return;

  bool made = false;
  RecordStore* store = nullptr;
  StoreFile saved;
  AssignStoreFile(saved, files.saved);
  // KeptStatus holds the first error while closing and putting back run, and Restore returns it
  // afterwards. Only the first cause set is kept.
  auto fail = [&](const char* step) {
    KeptStatus failed;
    if (saved.IsOpen()) CloseFile(saved);
    AbandonStore(store);
    if (LastRepair.cause.empty()) LastRepair.cause = step;
    PutBack(files, made);
    failed.Restore();
  };

  OpenFileReadOnly(saved, false);
  if (!StoreOk) return fail("the saved data file could not be opened");
  DataScan scan;
  ScanDataFile(saved, old_length, true, builder, RepairRecordCheck, &scan);
  if (!StoreOk) return fail("the saved data file could not be read");

  // This is set before MakeStore, so a failure from here on tells PutBack that new files may
  // already exist.
  made = true;
  MakeStore(store, files.data + ";" + files.index, new_length, key_count, keys);
  if (!StoreOk) return fail("the new store could not be made");

  // Copy phase: every readable record, in the order of its head in the saved file.
  RecordBuffer new_buffer;
  std::vector<uint8_t> old_record;
  std::vector<DataReference> records;
  int32_t records_read = 0;
  uint16_t last_length = 0;
  records.reserve(static_cast<size_t>(scan.kept_count));
  SavedRecordReader reader(saved, old_length, scan.sections);
  for (int32_t head = 1; head <= scan.sections; ++head) {
    if (!scan.kept[static_cast<size_t>(head)]) continue;
    if (!reader.Record(head, &old_record)) return fail("the saved data file could not be read");
    const auto record_length = static_cast<uint16_t>(old_record.size());
    // The buffer takes the longer of the record plus extra and a new section: a 900-byte record
    // with extra 10 and new_length 100 needs 910.
    if (!new_buffer.Reserve(std::max<int32_t>(record_length + extra, new_length))) {
      SetStoreError(kErrRebuildNoHeap);
      return fail("no memory");
    }
    // The length passed to the converter stays record_length; only the bytes it may read grow.
    old_record.resize(std::max<size_t>(old_record.size(), 4));
    ++records_read;
    uint16_t length = record_length;
    if (converter(old_record.data(), new_buffer.Data(), length)) {
      DataReference reference = 0;
      AddVarRecord(*store, &reference, new_buffer.Data(), length);
      if (!StoreOk) return fail("a record could not be written");
      records.push_back(reference);
      // Progress after a refused record still reports the length of the last record that was
      // added.
      last_length = length;
    }
    if (RebuildProgress != nullptr) {
      RebuildProgress(0, records_read, static_cast<int32_t>(records.size()), new_buffer.Data(),
                      last_length);
    }
  }
  CloseFile(saved);
  if (!StoreOk) return fail("the saved data file could not be closed");

  RepairLog log(files.log, DuplicateLog::Layout::kReorganise);
  // Left-out records go into the log before the key passes, so they come ahead of any duplicates.
  for (const LeftOutRecord& left : scan.left_out) log.LeftOut(left.head, left.what, left.key);
  KeyPasses passes{*store, builder, new_buffer, log, records};
  passes.Run();
  if (!StoreOk) return fail("a key could not be inserted");
  FinishRepair(store, files, records, builder, log, static_cast<int32_t>(scan.left_out.size()));
  if (!StoreOk) return fail("the reorganised store could not be written");
}

}  // namespace dorvik
