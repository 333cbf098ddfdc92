#include "engine/repair/rebuild.h"

#include <cstdio>
#include <map>
#include <string>

#include "engine/base/store_list.h"
#include "engine/format/data_format.h"
#include "engine/repair/duplicate_log.h"
#include "engine/repair/repair_files.h"
#include "platform/fault_platform.h"
#include "platform/heap.h"
#include "testing/repair_test_fixture.h"

namespace dorvik::repair_test {
namespace {

using platform::FaultPlatform;
using platform::Op;
using platform::ScopedOs;
using testing_support::ChildProcess;

class RebuildTest : public RepairTest {
 protected:
  void Rebuild(int16_t key_count = 2, const KeyTable& keys = TestKeys()) {
    RebuildStore(name_, kL, key_count, keys, TestKey);
  }
  void ExpectRebuilt(int16_t key_count = 2, const KeyTable& keys = TestKeys()) {
    Rebuild(key_count, keys);
    ASSERT_TRUE(StoreOk) << StoreError;
    EXPECT_FALSE(NameExists(dir_ / "CUST.SAV"));
  }
};

TEST_F(RebuildTest, EmptyDataFileAndChecksBeforeAnyFileIsTouched) {
  Populate(0);
  MarkNotClosed();
  const std::string data = ReadWholeFile(dir_ / "CUST.DAT");
  const std::string index = ReadWholeFile(dir_ / "CUST.IX");
  RebuildStore(name_, 65521, 2, TestKeys(), TestKey);
  EXPECT_EQ(StoreError, kErrRebuildSectionLength);
  RebuildStore(name_, 20, 2, TestKeys(), TestKey);
  EXPECT_EQ(StoreError, kErrSectionTooShort);
  RebuildStore(name_, kL, 11, TestKeys(), TestKey);
  EXPECT_EQ(StoreError, kErrKeyCount);
  KeyTable too_long = TestKeys();
  too_long[1].length = 31;
  RebuildStore(name_, kL, 2, too_long, TestKey);
  EXPECT_EQ(StoreError, kErrKeyLength);
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.DAT"), data);
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.IX"), index);
  EXPECT_FALSE(NameExists(dir_ / "CUST.SAV"));
  // No data file and no saved one: nothing to rebuild from.
  RebuildStore(dir_ / "NONE", kL, 2, TestKeys(), TestKey);
  EXPECT_EQ(StoreError, kErrNoSavedFile);
  EXPECT_FALSE(NameExists(dir_ / "NONE.DAT"));

  ProgressCalls().clear();
  RebuildProgress = RecordProgress;
  ExpectRebuilt();
  EXPECT_TRUE(ProgressCalls().empty());
  ExpectHolds({});
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.DAT").substr(0, 21),
            std::string("\xFF\xFF\xFF\xFF\0\0\0\0\0\0\0\0\x80\x01\0\0\x02\0\0\0\0", 21));
  EXPECT_FALSE(NameExists(dir_ / "CUST.MSG"));
}

// Only head sections are records: free and continuation sections are neither counted nor
// passed to the progress procedure, which sees every record once per key, in head order.
TEST_F(RebuildTest, EveryRecordIsReadOncePerKeyAndFreeSectionsAreSkipped) {
  std::map<int, std::string> live = Populate(60);
  MarkNotClosed();
  const std::vector<std::string> heads = ScanDataFile();
  ASSERT_EQ(heads.size(), live.size());
  ProgressCalls().clear();
  RebuildProgress = RecordProgress;
  ExpectRebuilt();
  ASSERT_EQ(ProgressCalls().size(), 2 * live.size());
  for (size_t i = 0; i < ProgressCalls().size(); ++i) {
    const ProgressCall& call = ProgressCalls()[i];
    size_t in_pass = i % live.size();
    EXPECT_EQ(call.key_number, i / live.size() + 1);
    EXPECT_EQ(call.records_read, static_cast<int32_t>(in_pass + 1));
    EXPECT_EQ(call.written, static_cast<int32_t>(in_pass + 1));
    EXPECT_EQ(call.record, heads[in_pass]);
  }
  ExpectHolds(live);
  EXPECT_FALSE(NameExists(dir_ / "CUST.MSG"));
}

// Two records with one key on a key without duplicates: the one met later in section
// order goes, with the key it received in the earlier pass and all its sections, and is
// logged once. An older log is replaced; a run without duplicates leaves it untouched.
TEST_F(RebuildTest, DuplicateIsRemovedWithItsEarlierKeysAndLoggedOnce) {
  RecordStore* store = nullptr;
  MakeStore(store, name_, kL, 2, TestKeys());
  ASSERT_TRUE(StoreOk);
  std::map<int, std::string> live;
  for (int id = 1; id <= 6; ++id) {
    live[id] = TestRecord(id, 377, id == 2 || id == 5 ? "Zz" : "Q" + std::to_string(id));
    AddWithKeys(*store, live[id]);
  }
  CloseStore(store);
  // Record 5 repeats record 2's key 2, and so does record 7, which spans four sections:
  // the rebuild meets both in its second pass, after they received key 1.
  std::string duplicate = TestRecord(7, 1400, "Zz");
  OpenStore(store, name_);
  AddWithKeys(*store, duplicate);
  CloseStore(store);
  WriteWholeFile(dir_ / "CUST.MSG", "an older log");
  const KeyTable unique_second = TestKeys(true);

  ProgressCalls().clear();
  RebuildProgress = RecordProgress;
  ExpectRebuilt(2, unique_second);
  std::string expected_log =
      "Key Zz\r\nwith the number 2 duplicate!\r\n"
      "Data record - Dump follows\r\n" +
      live[5] + "\r\n\r\n" + "Key Zz\r\nwith the number 2 duplicate!\r\n" +
      "Data record - Dump follows\r\n" + duplicate + "\r\n\r\n";
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.MSG"), expected_log);
  // Records read counts the removed records; keys written does not.
  const ProgressCall& last = ProgressCalls().back();
  EXPECT_EQ(last.key_number, 2);
  EXPECT_EQ(last.records_read, 7);
  EXPECT_EQ(last.written, 5);
  live.erase(5);
  ExpectHolds(live);
  // All sections of the removed records are free: one of record 5, four of record 7.
  std::string data = ReadWholeFile(dir_ / "CUST.DAT");
  EXPECT_EQ(GetInt32(reinterpret_cast<const uint8_t*>(data.data()) + 4), 5);

  ExpectRebuilt(2, unique_second);
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.MSG"), expected_log);
  ExpectHolds(live);
}

// A log that cannot be written ends the rebuild with the I/O result of the failed
// operation, with the store left to be rebuilt; no memory for the section buffer gives
// 10411 before any file is touched.
TEST_F(RebuildTest, LogAndMemoryFailuresGiveTheirNumbers) {
  RecordStore* store = nullptr;
  MakeStore(store, name_, kL, 1, TestKeys());
  std::string first = TestRecord(1, 377);
  DataReference reference = 0;
  AddVarRecord(*store, &reference, first.data(), static_cast<uint16_t>(first.size()));
  AddVarRecord(*store, &reference, first.data(), static_cast<uint16_t>(first.size()));
  CloseStore(store);
  {
    FaultPlatform os;
    ScopedOs scoped(os);
    // Index, data, the copy of the saved data file, then the log: the log is written
    // last, and its failure puts the files back.
    const std::string data = ReadWholeFile(dir_ / "CUST.DAT");
    os.FailNth(Op::kCreate, 4, platform::kDosAccessDenied);
    RebuildStore(name_, kL, 1, TestKeys(), TestKey);
    EXPECT_EQ(StoreError, platform::kDosAccessDenied);
    EXPECT_EQ(LastRepair.cause, dir_ / "CUST.MSG" + std::string(" could not be written"));
    os.ClearFaults();
    EXPECT_EQ(ReadWholeFile(dir_ / "CUST.DAT"), data);
    EXPECT_FALSE(NameExists(dir_ / "CUST.SAV"));
    EXPECT_FALSE(NameExists(dir_ / "CUST.MSG"));
    // A full disk while writing the log: the runtime's disk write error.
    DuplicateLog log(dir_ / "FULL.MSG", DuplicateLog::Layout::kRebuild);
    os.SetDiskSpace(10);
    log.Write("K", 1, reinterpret_cast<const uint8_t*>(first.data()), 20);
    EXPECT_EQ(StoreError, kIoResultDiskWrite);
  }
  ExpectRebuilt(1);
  ExpectHolds({{1, first}}, 1);

  const std::string data = ReadWholeFile(dir_ / "CUST.DAT");
  FreeSectionBuffer();
  int64_t figure = platform::SetHeapFigure(100);
  RebuildStore(name_, kL, 1, TestKeys(), TestKey);
  EXPECT_EQ(StoreError, kErrRebuildNoHeap);
  platform::SetHeapFigure(figure);
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.DAT"), data);
  EXPECT_FALSE(NameExists(dir_ / "CUST.SAV"));
}

TEST_F(RebuildTest, MissingDataFileWithSavedFileContinues) {
  std::map<int, std::string> live = Populate(30);
  ASSERT_EQ(std::rename((dir_ / "CUST.DAT").c_str(), (dir_ / "CUST.SAV").c_str()), 0);
  ExpectRebuilt();
  ExpectHolds(live);
}

// A rebuild on a disk with no room left fails while it makes the new store; the data
// and index files are put back as they were, and no saved file stays behind.
TEST_F(RebuildTest, ARebuildOnAFullDiskPutsTheFilesBack) {
  Populate(30);
  MarkNotClosed();
  const std::string data = ReadWholeFile(dir_ / "CUST.DAT");
  const std::string index = ReadWholeFile(dir_ / "CUST.IX");
  {
    FaultPlatform faults;
    ScopedOs scoped(faults);
    faults.SetDiskSpace(0);
    Rebuild();
  }
  EXPECT_FALSE(StoreOk);
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.DAT"), data);
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.IX"), index);
  EXPECT_FALSE(NameExists(dir_ / "CUST.SAV"));
  EXPECT_FALSE(NameExists(dir_ / "CUST.IXS"));
}

// A new key count or key table is what the rebuilt store opens with.
TEST_F(RebuildTest, NewKeyCountOpensWithThatCount) {
  std::map<int, std::string> live = Populate(30);
  ExpectRebuilt(3);
  ExpectHolds(live, 3);
  ExpectRebuilt(1);
  ExpectHolds(live, 1);
  ExpectRebuilt(0);
  RecordStore* store = nullptr;
  OpenStore(store, name_);
  ASSERT_TRUE(StoreOk) << StoreError;
  EXPECT_EQ(store->key_count, 0);
  CloseStore(store);
  EXPECT_EQ(HeadsInDataFile(), static_cast<int>(live.size()));
}

// A store that was not closed properly has the data header of its last flush, or before
// the first flush zeros: sections added and free-chain changes since then are not in it.
// The rebuild takes the sections from the file's size and empties the free chain, so the
// adds after it neither append over a live record nor take one from a stale chain.
TEST_F(RebuildTest, RebuiltHeaderMatchesTheDataFile) {
  for (bool flushed : {true, false}) {
    SCOPED_TRACE(flushed ? "flushed once" : "never flushed");
    std::remove((dir_ / "CUST.DAT").c_str());
    std::remove((dir_ / "CUST.IX").c_str());
    std::map<int, std::string> live;
    for (int id = 1; id <= 5; ++id) live[id] = TestRecord(id, id == 4 ? 900 : 377);
    ChildProcess child([&] {
      RecordStore* store = nullptr;
      MakeStore(store, name_, kL, 2, TestKeys());
      std::map<int, DataReference> at;
      for (int id = 1; id <= 5; ++id) at[id] = AddWithKeys(*store, live[id]);
      DeleteWithKeys(*store, at[3], live[3]);
      if (flushed) FlushStore(*store);  // header: section 3 free, 7 sections given out
      live[6] = TestRecord(6, 377);
      AddWithKeys(*store, live[6]);  // takes section 3
      live[7] = TestRecord(7, 1200);
      AddWithKeys(*store, live[7]);  // appends past the flushed count
      DeleteWithKeys(*store, at[1], live[1]);
      return StoreOk ? 0 : 1;  // and ends without closing
    });
    ASSERT_EQ(child.Wait(), 0);
    live[6] = TestRecord(6, 377);
    live[7] = TestRecord(7, 1200);
    live.erase(1);
    live.erase(3);
    RecordStore* store = nullptr;
    OpenStore(store, name_);
    ASSERT_EQ(StoreError, kErrNotClosedProperly);
    ExpectRebuilt();
    std::string header = ReadWholeFile(dir_ / "CUST.DAT").substr(0, 21);
    const auto* h = reinterpret_cast<const uint8_t*>(header.data());
    // Every section that no record uses is free (sections 1 and 3 and their chains).
    int32_t used = 0;
    for (const auto& [id, record] : live) {
      used += VarRecordSections(kL, static_cast<int32_t>(record.size()));
    }
    EXPECT_EQ(GetInt32(h + 8),
              static_cast<int32_t>(ReadWholeFile(dir_ / "CUST.DAT").size() / kL - 1));
    EXPECT_EQ(GetInt32(h + 4), GetInt32(h + 8) - used);
    EXPECT_EQ(GetInt32(h + 12), kL);
    ExpectHolds(live);
    OpenStore(store, name_);
    ASSERT_TRUE(StoreOk);
    for (int id = 8; id <= 12; ++id) {
      live[id] = TestRecord(id, id == 9 ? 2000 : 377);
      AddWithKeys(*store, live[id]);
    }
    CloseStore(store);
    ExpectHolds(live);
  }
}

// A record whose chain is broken is left out, named in the log, and the rest kept.
TEST_F(RebuildTest, DamagedChainLeavesThatRecordOut) {
  std::map<int, std::string> live = Populate(10);
  const std::string sound = ReadWholeFile(dir_ / "CUST.DAT");
  live.erase(5);
  // Record 5 spans sections 5 (its continuation) and 6 (its head).
  // In the head (6) or the continuation (5): a loop, past the end, below section 1, a head.
  const std::pair<int32_t, int32_t> links[] = {{6, 6}, {6, 99}, {6, -3}, {6, 4},
                                               {5, 6}, {5, 99}, {5, -3}, {5, 5}};
  for (auto [section, link] : links) {
    SCOPED_TRACE(std::to_string(section) + " links " + std::to_string(link));
    std::string data = sound;
    PutInt32(reinterpret_cast<uint8_t*>(data.data()) + section * kL + kL - 4, link);
    WriteWholeFile(dir_ / "CUST.DAT", data);
    Rebuild();  // an older log is replaced
    ASSERT_TRUE(StoreOk) << StoreError << " " << LastRepair.cause;
    EXPECT_EQ(LastRepair.left_out, 1);
    EXPECT_EQ(LastRepair.kept, static_cast<int32_t>(live.size()));
    std::string log = ReadWholeFile(dir_ / "CUST.MSG");
    EXPECT_EQ(log.rfind("Record at section 6 left out: section ", 0), 0u) << log;
    EXPECT_NE(log.find("key 1 \"N00005\""), std::string::npos) << log;
    ExpectHolds(live);
  }
}

// A fault injected at every kind of platform call of a rebuild: the files are as they
// were, or the next run finishes; and a run afterwards recovers every record, checked
// record by record. The store holds a duplicate on a key without duplicates, so the log
// and the removal are in the run too.
TEST_F(RebuildTest, FaultAtEveryCallLeavesTheFilesOrASecondRunRecoversEveryRecord) {
  std::map<int, std::string> live = Populate(80);
  {
    RecordStore* store = nullptr;
    OpenStore(store, name_);
    // A record that repeats record 1's key 1 (the index does not hold it).
    std::string duplicate = TestRecord(1, 700);
    DataReference reference = 0;
    AddVarRecord(*store, &reference, duplicate.data(), static_cast<uint16_t>(duplicate.size()));
    CloseStore(store);
  }
  MarkNotClosed();
  const std::string data = ReadWholeFile(dir_ / "CUST.DAT");
  const std::string index = ReadWholeFile(dir_ / "CUST.IX");
  SweepRepairFaults(
      dir_.path(),
      [&] {
        WriteWholeFile(dir_ / "CUST.DAT", data);
        WriteWholeFile(dir_ / "CUST.IX", index);
        for (const char* name : {"CUST.SAV", "CUST.IXS", "CUST.MSG"}) {
          std::remove((dir_ / name).c_str());
        }
      },
      [&] { Rebuild(); },
      // After a rebuild every head has its keys, so the walk of key 1 (no duplicates)
      // shows every record of the data file.
      [&] { ExpectHolds(live, 2, /*scan=*/false); });
}

// The process ends at every call of a rebuild. The store is then either refused at its
// next open or holds every record with all its keys; and a new rebuild brings every
// record back.
TEST_F(RebuildTest, EndingTheProcessAtEveryStepThenRebuildingAgain) {
  std::map<int, std::string> live = Populate(24);
  MarkNotClosed();
  const std::string data = ReadWholeFile(dir_ / "CUST.DAT");
  const std::string index = ReadWholeFile(dir_ / "CUST.IX");
  auto restore = [&] {
    WriteWholeFile(dir_ / "CUST.DAT", data);
    WriteWholeFile(dir_ / "CUST.IX", index);
    std::remove((dir_ / "CUST.SAV").c_str());
  };
  std::map<Op, int> calls;
  {
    FaultPlatform os;
    ScopedOs scoped(os);
    Rebuild();
    ASSERT_TRUE(StoreOk) << StoreError;
    for (int op = 0; op < static_cast<int>(Op::kCount); ++op) {
      calls[static_cast<Op>(op)] = os.Calls(static_cast<Op>(op));
    }
  }
  for (const auto& [op, count] : calls) {
    for (int n = 1; n <= count; ++n) {
      SCOPED_TRACE("call " + std::to_string(n) + " of kind " +
                   std::to_string(static_cast<int>(op)));
      restore();
      ChildProcess child([&, op = op] {
        FaultPlatform os;
        ScopedOs scoped(os);
        os.ExitAt(op, n, 99);
        Rebuild();
        return 0;
      });
      ASSERT_EQ(child.Wait(), 99);
      RecordStore* store = nullptr;
      OpenStore(store, name_);
      if (StoreOk) {
        CloseStore(store);
        ExpectHolds(live);
      }
      ExpectRebuilt();
      ExpectHolds(live);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace dorvik::repair_test
