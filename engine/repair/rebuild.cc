#include "engine/repair/rebuild.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "engine/files/files.h"
#include "engine/format/data_format.h"
#include "engine/repair/repair_files.h"
#include "engine/repair/repair_scan.h"
#include "engine/repair/repair_support.h"
#include "engine/repair/repair_verify.h"

namespace dorvik {

RecordCheck RepairRecordCheck = nullptr;

namespace {

// The section length of a saved data file: its header's when that is one a store can
// have, else the caller's (a header that was overwritten says nothing).
int32_t SavedSectionLength(StoreFile& saved, int32_t section_length) {
  unsigned char bytes[kDataHeaderSize] = {};
  ReadAt(saved, 0, kDataHeaderSize, bytes);
  ResetStoreStatus();  // a file shorter than a header: the caller's length
  int32_t length = DecodeDataHeader(bytes).section_length;
  if (length < kDataHeaderSize || length > kMaxRepairSectionLength) return section_length;
  return length;
}

// Makes the copy of the saved data file the data file of the repaired store: cut to its
// whole sections, every section that no kept record uses linked into a new free chain
// (in ascending order), and a header that says so, with the new key count and the mark
// set until the key passes have ended.
void PrepareDataFile(StoreFile& data, const DataScan& scan, int16_t key_count) {
  const int32_t length = scan.section_length;
  // The file ends after its last whole section.
  const int64_t end = int64_t{scan.sections + 1} * length;
  if (end > std::numeric_limits<RepairPosition>::max()) {
    SetStoreError(kErrShortWrite);
    return;
  }
  WriteAt(data, static_cast<RepairPosition>(end), 0, nullptr);
  if (!StoreOk) return;
  // The unused sections linked in ascending order, each found while the one before it
  // is written, so that no list of them is held.
  auto unused_after = [&](int32_t s) {
    for (++s; s <= scan.sections; ++s) {
      if (!scan.used[static_cast<size_t>(s)]) return s;
    }
    return int32_t{-1};
  };
  const int32_t first_unused = unused_after(0);
  int32_t unused_count = 0;
  for (int32_t s = first_unused; s != -1;) {
    const int32_t next = unused_after(s);
    unsigned char link[4];
    PutInt32(link, next);
    RepairPosition at = 0;
    if (!SectionAt(s, length, &at)) {
      SetStoreError(kErrShortWrite);
      return;
    }
    WriteAt(data, at, 4, link);
    if (!StoreOk) return;
    ++unused_count;
    s = next;
  }
  DataHeader header;
  header.free_head = first_unused;
  header.free_count = unused_count;
  header.allocated = scan.sections;
  header.section_length = length;
  header.key_count = key_count;
  header.modified = 1;
  unsigned char bytes[kDataHeaderSize] = {};
  EncodeDataHeader(header, bytes);
  WriteAt(data, 0, kDataHeaderSize, bytes);
  if (!StoreOk) return;
  bool kept = true;
  CommitFile(data, false, &kept);
}

}  // namespace

void RebuildStore(const std::string& names, int32_t section_length, int16_t key_count,
                  const KeyTable& keys, KeyBuilder builder) {
  ResetStoreStatus();
  LastRepair = RepairOutcome{};
  StoreFileNames store_names = StoreNames(names);
  const RepairFileSet files =
      RepairFilesOf(store_names.data, store_names.index, store_names.data, false);
  if (section_length > kMaxRepairSectionLength) {
    SetStoreError(kErrRebuildSectionLength);
    return;
  }
  if (!NewStoreArgumentsSound(section_length, key_count, keys)) return;
  if (!EnsureSectionBuffer(section_length)) return;
  if (!BeginRepair(files)) return;

  bool made = false;
  RecordStore* store = nullptr;
  StoreFile saved;
  AssignStoreFile(saved, files.saved);
  StoreFile data;
  AssignStoreFile(data, files.data);
  auto fail = [&](const char* step) {
    KeptStatus failed;
    if (saved.IsOpen()) CloseFile(saved);
    if (data.IsOpen()) CloseFile(data);
    AbandonStore(store);
    if (LastRepair.cause.empty()) LastRepair.cause = step;
    PutBack(files, made);
    failed.Restore();
  };

  // What the saved data file holds.
  OpenFileReadOnly(saved, false);
  if (!StoreOk) return fail("the saved data file could not be opened");
  const int32_t length = SavedSectionLength(saved, section_length);
  if (!EnsureSectionBuffer(length)) return fail("no memory");
  DataScan scan;
  ScanDataFile(saved, length, true, builder, RepairRecordCheck, &scan);
  if (!StoreOk) return fail("the saved data file could not be read");
  CloseFile(saved);
  if (!StoreOk) return fail("the saved data file could not be closed");

  // A new empty index beside a copy of the saved data file, which is then made the
  // data file of the repaired store.
  made = true;
  MakeStore(store, files.data + ";" + files.index, length, key_count, keys);
  if (!StoreOk) return fail("the new store could not be made");
  CloseKeepingMark(store);
  if (!StoreOk) return fail("the new store could not be made");
  DeleteFile(data);
  if (StoreOk) CopyFile(files.saved, files.data, false);
  if (StoreOk) OpenFile(data, false);
  if (StoreOk) PrepareDataFile(data, scan, key_count);
  if (StoreOk) CloseFile(data);
  if (!StoreOk) return fail("the data file could not be written");

  OpenStoreFiles(store, files.data, files.index, false, /*accept_marked=*/true);
  if (!StoreOk) return fail("the rebuilt store could not be opened");
  RecordBuffer buffer;
  if (!buffer.Reserve(length)) {
    SetStoreError(kErrRebuildNoHeap);
    return fail("no memory");
  }
  RepairLog log(files.log, DuplicateLog::Layout::kRebuild);
  for (const LeftOutRecord& left : scan.left_out) log.LeftOut(left.head, left.what, left.key);
  std::vector<DataReference> records;
  records.reserve(static_cast<size_t>(scan.kept_count));
  for (int32_t s = 1; s <= scan.sections; ++s) {
    if (scan.kept[static_cast<size_t>(s)]) records.push_back(s);
  }
  scan.kept = std::vector<bool>();
  scan.used = std::vector<bool>();
  KeyPasses passes{*store, builder, buffer, log, records};
  passes.Run();
  if (!StoreOk) return fail("a key could not be inserted");
  buffer.Release();
  FinishRepair(store, files, records, builder, log, static_cast<int32_t>(scan.left_out.size()));
  if (!StoreOk) return fail("the rebuilt store could not be written");
}

}  // namespace dorvik
