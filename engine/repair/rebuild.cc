#include "engine/repair/rebuild.h"

#include <algorithm>

#include "engine/files/files.h"
#include "engine/format/data_format.h"
#include "engine/repair/duplicate_log.h"
#include "engine/repair/repair_support.h"

namespace dorvik {
namespace {

// Rewrites the header of the saved data file for the store it becomes. The header may be
// that of the last flush (or, before the first flush, zeros): sections added since then
// and changes of the free chain are not in it. So the sections allocated are taken from
// the file's size, and the free chain is emptied, since a stale chain can hold live
// records; free sections keep their non-zero links and are skipped by every scan. The
// section length comes from the header, or from the caller when the header holds none.
// The mark stays set until the key passes have ended.
void WriteRestoredHeader(StoreFile& saved, int32_t section_length, int16_t key_count,
                         int32_t* restored_length) {
  unsigned char bytes[kDataHeaderSize] = {};
  ReadAt(saved, 0, kDataHeaderSize, bytes);
  if (!StoreOk) return;
  DataHeader header = DecodeDataHeader(bytes);
  int32_t size = 0;
  FileSize(saved, &size);
  if (!StoreOk) return;
  if (header.section_length < kDataHeaderSize || header.section_length > kMaxRepairSectionLength) {
    header.section_length = section_length;
  }
  header.free_head = -1;
  header.free_count = 0;
  header.allocated = std::max(size / header.section_length - 1, 0);
  header.key_count = key_count;
  header.modified = 1;
  EncodeDataHeader(header, bytes);
  WriteAt(saved, 0, kDataHeaderSize, bytes);
  if (!StoreOk) return;
  bool kept = true;
  CommitFile(saved, false, &kept);
  *restored_length = header.section_length;
}

}  // namespace

void RebuildStore(const std::string& names, int32_t section_length, int16_t key_count,
                  const KeyTable& keys, KeyBuilder builder) {
  ResetStoreStatus();
  StoreFileNames files = StoreNames(names);
  if (section_length > kMaxRepairSectionLength) {
    SetStoreError(kErrRebuildSectionLength);
    return;
  }
  if (!NewStoreArgumentsSound(section_length, key_count, keys)) return;
  if (!EnsureSectionBuffer(section_length)) return;

  // Save the data file, or take over the saved file of a rebuild that did not finish.
  StoreFile data;
  AssignStoreFile(data, files.data);
  RenameFile(data, files.saved);
  if (!StoreOk) {
    if (!NameExists(files.saved)) {
      SetStoreError(kErrNoSavedFile);
      return;
    }
    ResetStoreStatus();
  }

  // A new empty store under the same names. Its data file is only a placeholder until
  // the saved one takes its place, so it is closed marked: should the rebuild stop here,
  // the store is refused at its next open and the next rebuild takes name.SAV again.
  const std::string store_name = files.data + ";" + files.index;
  RecordStore* store = nullptr;
  MakeStore(store, store_name, section_length, key_count, keys);
  if (!StoreOk) return;
  CloseKeepingMark(store);
  if (!StoreOk) return;

  RecordBuffer buffer;
  if (!buffer.Reserve(section_length)) {
    SetStoreError(kErrRebuildNoHeap);
    return;
  }
  DuplicateLog log(files.log, DuplicateLog::Layout::kRebuild);
  StoreFile saved;
  AssignStoreFile(saved, files.saved);
  auto fail = [&] {
    KeptStatus failed;
    if (saved.IsOpen()) CloseFile(saved);
    buffer.Release();
    AbandonStore(store);
    log.Close();
    failed.Restore();
  };

  int32_t restored_length = section_length;
  OpenFile(saved, false);
  if (StoreOk) WriteRestoredHeader(saved, section_length, key_count, &restored_length);
  if (StoreOk) CloseFile(saved);
  if (!StoreOk) return fail();
  if (!EnsureSectionBuffer(restored_length) || !buffer.Reserve(restored_length)) {
    SetStoreError(kErrRebuildNoHeap);
    return fail();
  }

  // Put the saved data file back in place of the new one.
  DeleteFile(data);
  if (StoreOk) RenameFile(saved, files.data);
  if (!StoreOk) return fail();

  OpenStoreFiles(store, files.data, files.index, false, /*accept_marked=*/true);
  if (!StoreOk) return fail();

  KeyPasses passes{*store, builder, buffer, log};
  passes.Run();
  if (!StoreOk) return fail();

  buffer.Release();
  log.Close();
  FinishStore(store);
}

}  // namespace dorvik
