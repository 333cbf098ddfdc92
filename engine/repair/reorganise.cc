#include "engine/repair/reorganise.h"

#include <algorithm>
#include <cstring>

#include "engine/data/data_file.h"
#include "engine/files/files.h"
#include "engine/format/data_format.h"
#include "engine/records/var_records.h"
#include "engine/repair/duplicate_log.h"
#include "engine/repair/rebuild.h"
#include "engine/repair/repair_support.h"

namespace dorvik {

bool KeepUsedRecord(const uint8_t* old_record, uint8_t* new_record, uint16_t& length) {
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
  std::string data_name;
  std::string rest;
  std::string index_name;
  std::string save_name;
  SplitStoreName(names, &data_name, &rest);
  SplitStoreName(rest, &index_name, &save_name);
  const bool save_present = save_name != index_name;
  if (!save_present) save_name = data_name;
  const std::string data_file = ForceExtension(data_name, kDataExtension);
  const std::string index_file = ForceExtension(index_name, kIndexExtension);
  const std::string saved_file = ForceExtension(save_name, kSavedExtension);
  const std::string log_file = ForceExtension(data_name, kLogExtension);

  if (old_length > kMaxRepairSectionLength || new_length > kMaxRepairSectionLength) {
    SetStoreError(kErrRebuildSectionLength);
    return;
  }
  if (old_length < kDataHeaderSize) {
    SetStoreError(kErrSectionTooShort);
    return;
  }
  if (!NewStoreArgumentsSound(new_length, key_count, keys)) return;
  if (!EnsureSectionBuffer(std::max(old_length, new_length))) return;

  // Save the old data file.
  StoreFile data;
  AssignStoreFile(data, data_file);
  RenameFile(data, saved_file);
  if (!StoreOk) {
    if (NameExists(saved_file)) {
      ResetStoreStatus();  // left by a run that did not finish
    } else if (!save_present) {
      SetStoreError(kErrNoSavedFile);
      return;
    } else {
      // The save name is on another device: copy, then delete the old data file.
      ResetStoreStatus();
      StoreFile index;
      AssignStoreFile(index, index_file);
      DeleteFile(index);
      CopyFile(data_file, saved_file, true);
      if (!StoreOk) {
        // A partial copy must not be taken for the saved records by the next run while
        // the old data file still holds them.
        KeptStatus failed;
        if (NameExists(data_file)) {
          StoreFile partial;
          AssignStoreFile(partial, saved_file);
          DeleteFile(partial);
        }
        failed.Restore();
        return;
      }
    }
  }

  RecordStore* store = nullptr;
  MakeStore(store, data_file + ";" + index_file, new_length, key_count, keys);
  if (!StoreOk) return;

  RecordBuffer old_buffer;
  RecordBuffer new_buffer;
  if (!old_buffer.Reserve(old_length) || !new_buffer.Reserve(old_length + extra)) {
    old_buffer.Release();
    new_buffer.Release();
    AbandonStore(store);
    SetStoreError(kErrRebuildNoHeap);
    return;
  }
  DuplicateLog log(log_file, DuplicateLog::Layout::kReorganise);
  StoreFile saved;
  AssignStoreFile(saved, saved_file);
  auto fail = [&] {
    KeptStatus failed;
    if (saved.IsOpen()) CloseFile(saved);
    old_buffer.Release();
    new_buffer.Release();
    AbandonStore(store);
    log.Close();
    failed.Restore();
  };

  OpenFile(saved, false);
  if (!StoreOk) return fail();

  // Copy phase. The end of the saved file is told from an empty record by the position,
  // which only a record found moves.
  int32_t position = 0;
  int32_t records_read = 0;
  int32_t records_written = 0;
  uint16_t last_length = 0;
  for (;;) {
    uint16_t length = 0;
    ReadNextVarRecord(saved, static_cast<uint16_t>(old_length), &position, true, old_buffer.Data(),
                      &length);
    if (!StoreOk) return fail();
    if (length > old_buffer.Size()) {
      if (!old_buffer.Reserve(length) || !new_buffer.Reserve(length + extra)) {
        SetStoreError(kErrRebuildNoHeap);
        return fail();
      }
    }
    const int32_t before = position;
    std::memset(old_buffer.Data(), 0, 4);
    ReadNextVarRecord(saved, static_cast<uint16_t>(old_length), &position, false, old_buffer.Data(),
                      &length);
    if (!StoreOk) return fail();
    if (position == before) break;  // the end of the saved file
    ++records_read;
    if (converter(old_buffer.Data(), new_buffer.Data(), length)) {
      DataReference reference = 0;
      AddVarRecord(*store, &reference, new_buffer.Data(), length);
      if (!StoreOk) return fail();
      ++records_written;
      last_length = length;
    }
    if (RebuildProgress != nullptr) {
      RebuildProgress(0, records_read, records_written, new_buffer.Data(), last_length);
    }
  }

  // The records are in the new data file: force it to disk with the store still marked
  // before the saved file goes.
  CloseKeepingMark(store);
  if (!StoreOk) return fail();
  CloseFile(saved);
  if (!StoreOk) return fail();
  DeleteFile(saved);
  if (!StoreOk) return fail();

  OpenStoreFiles(store, data_file, index_file, false, /*accept_marked=*/true);
  if (!StoreOk) return fail();
  // The key passes read sections of the new length into the new buffer.
  if (!new_buffer.Reserve(new_length)) {
    SetStoreError(kErrRebuildNoHeap);
    return fail();
  }
  KeyPasses passes{*store, builder, new_buffer, log};
  passes.Run();
  if (!StoreOk) return fail();

  old_buffer.Release();
  new_buffer.Release();
  log.Close();
  FinishStore(store);
}

}  // namespace dorvik
