#include "engine/repair/reorganise.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/base/store_list.h"
#include "engine/format/data_format.h"
#include "engine/repair/repair_files.h"
#include "platform/fault_platform.h"
#include "testing/repair_test_fixture.h"

namespace dorvik::repair_test {
namespace {

using platform::FaultPlatform;
using platform::Op;
using platform::ScopedOs;
using testing_support::ChildProcess;

// The data file a reorganise must write for these records, built from the layout tables:
// the header, then each record in turn, its continuation sections (last piece first)
// before its head, every payload followed by zeros up to the trailer.
std::string ExpectedDataFile(const std::vector<std::string>& records, int32_t key_count) {
  auto section = [](bool head, const std::string& payload, int32_t next) {
    std::string bytes(kL, '\0');
    if (!head) bytes[0] = 1;
    bytes.replace(head ? 0 : 1, payload.size(), payload);
    auto* p = reinterpret_cast<uint8_t*>(bytes.data());
    PutInt16(p + kL - 6, static_cast<int16_t>(payload.size()));
    PutInt32(p + kL - 4, next);
    return bytes;
  };
  std::string sections;
  int32_t number = 0;  // the last section written
  for (const std::string& record : records) {
    std::vector<std::string> pieces;
    for (size_t at = 378; at < record.size(); at += 377) pieces.push_back(record.substr(at, 377));
    int32_t next = 0;
    for (size_t i = pieces.size(); i-- > 0;) {
      sections += section(false, pieces[i], next);
      next = ++number;
    }
    sections += section(true, record.substr(0, 378), next);
    ++number;
  }
  std::string header(kL, '\0');
  DataHeader fields;
  fields.free_head = -1;
  fields.allocated = number;
  fields.section_length = kL;
  fields.key_count = key_count;
  EncodeDataHeader(fields, reinterpret_cast<uint8_t*>(header.data()));
  return header + sections;
}

// Progress that also counts the copy-phase calls that find the saved data file in place.
std::string& WatchedFile() {
  static auto* path = new std::string;
  return *path;
}
int& WatchedFileSeen() {
  static int seen = 0;
  return seen;
}
void WatchCopyPhase(uint16_t key_number, int32_t read, int32_t written, const uint8_t* record,
                    uint16_t length) {
  if (key_number == 0 && std::filesystem::exists(WatchedFile())) ++WatchedFileSeen();
  RecordProgress(key_number, read, written, record, length);
}

class ReorganiseTest : public RepairTest {
 protected:
  void Reorganise(const std::string& names = "") {
    ReorganiseStore(names.empty() ? name_ : names, kL, 2, TestKeys(), TestKey);
  }
  void ExpectReorganised(const std::string& names = "") {
    Reorganise(names);
    ASSERT_TRUE(StoreOk) << StoreError;
  }
  // Adds a section that looks like a continuation and belongs to no record.
  void AddOrphanContinuation() {
    RecordStore* store = nullptr;
    OpenStore(store, name_);
    ASSERT_TRUE(StoreOk);
    std::string section(kL, 'o');
    section[0] = 1;
    PutInt16(reinterpret_cast<uint8_t*>(section.data()) + kL - 6, 10);
    PutInt32(reinterpret_cast<uint8_t*>(section.data()) + kL - 4, 0);
    DataReference number = 0;
    AddRecord(*store, &number, section.data());
    CloseStore(store);
  }
};

// Free sections and orphan continuation sections disappear: the new data file holds
// exactly the records in use, in the order of their heads in the old file, each with its
// continuation sections numbered before its head. Progress comes once per record with key
// number 0 in the copy phase, then once per record and key.
TEST_F(ReorganiseTest, DataFileBecomesExactlyTheRecordsInUse) {
  std::map<int, std::string> live = Populate(60);
  AddOrphanContinuation();
  {
    RecordStore* store = nullptr;
    OpenStore(store, name_);
    AddWithKeys(*store, TestRecord(61, 2000));  // reuses free sections out of order
    CloseStore(store);
    live[61] = TestRecord(61, 2000);
  }
  const std::vector<std::string> old_order = ScanDataFile();
  ASSERT_EQ(old_order.size(), live.size());
  ProgressCalls().clear();
  WatchedFile() = dir_ / "CUST.SAV";
  WatchedFileSeen() = 0;
  RebuildProgress = WatchCopyPhase;
  ExpectReorganised();
  EXPECT_FALSE(NameExists(dir_ / "CUST.SAV"));
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.DAT"), ExpectedDataFile(old_order, 2));
  const size_t n = live.size();
  ASSERT_EQ(ProgressCalls().size(), 3 * n);
  EXPECT_EQ(WatchedFileSeen(), static_cast<int>(n));
  for (size_t i = 0; i < ProgressCalls().size(); ++i) {
    const ProgressCall& call = ProgressCalls()[i];
    EXPECT_EQ(call.key_number, i / n);
    EXPECT_EQ(call.records_read, static_cast<int32_t>(i % n + 1));
    EXPECT_EQ(call.written, static_cast<int32_t>(i % n + 1));
    EXPECT_EQ(call.record, old_order[i % n]);
  }
  ExpectHolds(live);
}

TEST_F(ReorganiseTest, EmptyDataFileGivesAnEmptyStore) {
  Populate(0);
  ProgressCalls().clear();
  RebuildProgress = RecordProgress;
  ExpectReorganised();
  EXPECT_TRUE(ProgressCalls().empty());
  EXPECT_FALSE(NameExists(dir_ / "CUST.SAV"));
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.DAT"), ExpectedDataFile({}, 2));
  ExpectHolds({});
}

// With the names A;B;C the old data file goes to C.SAV, here in another directory; when
// the rename fails (not the same device) it is copied. A copy that fails leaves the old
// data file in place and no partial C.SAV that a second run could take for the records.
TEST_F(ReorganiseTest, SaveNameOnAnotherDeviceIsCopied) {
  std::map<int, std::string> live = Populate(40);
  std::filesystem::create_directory(dir_ / "other");
  const std::string names = name_ + ";" + (dir_ / "CUSTIX") + ";" + (dir_ / "other/SAVED");
  const std::string data = ReadWholeFile(dir_ / "CUST.DAT");
  {
    FaultPlatform os;
    ScopedOs scoped(os);
    os.FailNth(Op::kRename, 1, platform::kDosNotSameDevice);
    os.FailNth(Op::kWrite, 1, platform::kDosGeneralFailure);  // the copy's first write
    Reorganise(names);
  }
  EXPECT_EQ(StoreError, kErrDos);
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.DAT"), data);
  EXPECT_FALSE(NameExists(dir_ / "other/SAVED.SAV"));

  WatchedFile() = dir_ / "other/SAVED.SAV";
  WatchedFileSeen() = 0;
  ProgressCalls().clear();
  RebuildProgress = WatchCopyPhase;
  {
    FaultPlatform os;
    ScopedOs scoped(os);
    os.FailNth(Op::kRename, 1, platform::kDosNotSameDevice);
    Reorganise(names);
    ASSERT_TRUE(StoreOk) << StoreError;
    EXPECT_EQ(os.Calls(Op::kRename), 1);
  }
  EXPECT_EQ(WatchedFileSeen(), static_cast<int>(live.size()));
  EXPECT_FALSE(NameExists(dir_ / "other/SAVED.SAV"));
  EXPECT_FALSE(NameExists(dir_ / "CUST.SAV"));
  EXPECT_TRUE(NameExists(dir_ / "CUSTIX.IX"));
  RecordStore* store = nullptr;
  OpenStore(store, name_ + ";" + (dir_ / "CUSTIX"));
  ASSERT_TRUE(StoreOk) << StoreError;
  EXPECT_EQ(UsedKeys(*store, 1), static_cast<int32_t>(live.size()));
  CloseStore(store);
}

// A failure in the copy phase puts the files back as they were; a second run ends with
// every record.
TEST_F(ReorganiseTest, SecondRunAfterAFailedCopyPhaseEndsWithEveryRecord) {
  std::map<int, std::string> live = Populate(40);
  const std::string data = ReadWholeFile(dir_ / "CUST.DAT");
  const std::string index = ReadWholeFile(dir_ / "CUST.IX");
  {
    FaultPlatform os;
    ScopedOs scoped(os);
    os.FailNth(Op::kWrite, 20, platform::kDosGeneralFailure);
    Reorganise();
  }
  EXPECT_EQ(StoreError, kErrDos);
  EXPECT_FALSE(NameExists(dir_ / "CUST.SAV"));
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.DAT"), data);
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.IX"), index);
  ExpectReorganised();
  EXPECT_FALSE(NameExists(dir_ / "CUST.SAV"));
  ExpectHolds(live);
}

bool RefuseEveryRecord(const uint8_t*, uint8_t*, uint16_t&) {
  return false;
}

// Appends ten bytes to every record.
bool Lengthen(const uint8_t* old_record, uint8_t* new_record, uint16_t& length) {
  std::memcpy(new_record, old_record, length);
  std::memset(new_record + length, 'x', 10);
  length = static_cast<uint16_t>(length + 10);
  return true;
}

TEST_F(ReorganiseTest, ConverterDecidesWhatTheNewStoreHolds) {
  std::map<int, std::string> live = Populate(30);
  ConvertStore(name_, kL, 2, TestKeys(), kL, 0, TestKey, RefuseEveryRecord);
  ASSERT_TRUE(StoreOk) << StoreError;
  EXPECT_FALSE(NameExists(dir_ / "CUST.SAV"));
  ExpectHolds({});

  live = Populate(30);
  ConvertStore(name_, 100, 2, TestKeys(), kL, 10, TestKey, Lengthen);
  ASSERT_TRUE(StoreOk) << StoreError;
  for (auto& [id, record] : live) record += std::string(10, 'x');
  section_length_ = 100;
  ExpectHolds(live);
  RecordStore* store = nullptr;
  OpenStore(store, name_);
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(store->SectionLength(), 100);
  CloseStore(store);
}

// The reorganise log entry has an empty line before the dump and one line end after it.
TEST_F(ReorganiseTest, DuplicateIsLoggedWithTheReorganiseLayout) {
  RecordStore* store = nullptr;
  MakeStore(store, name_, kL, 2, TestKeys());
  std::string first = TestRecord(1, 377);
  std::string second = TestRecord(1, 500);  // the same key 1
  DataReference reference = 0;
  AddVarRecord(*store, &reference, first.data(), static_cast<uint16_t>(first.size()));
  AddVarRecord(*store, &reference, second.data(), static_cast<uint16_t>(second.size()));
  CloseStore(store);
  ExpectReorganised();
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.MSG"),
            "Key N00001\r\nwith the number 1 duplicate!\r\nData record - Dump follows\r\n\r\n" +
                second + "\r\n");
  ExpectHolds({{1, first}});
}

// A record whose chain loops is left out of the new data file and named in the log.
TEST_F(ReorganiseTest, DamagedChainLeavesThatRecordOut) {
  std::map<int, std::string> live = Populate(10);
  std::string data = ReadWholeFile(dir_ / "CUST.DAT");
  PutInt32(reinterpret_cast<uint8_t*>(data.data()) + 5 * kL + kL - 4, 6);  // a loop
  WriteWholeFile(dir_ / "CUST.DAT", data);
  ExpectReorganised();
  EXPECT_EQ(LastRepair.left_out, 1);
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.MSG").rfind("Record at section 6 left out: ", 0), 0u);
  live.erase(5);
  ExpectHolds(live);
  EXPECT_TRUE(OpenStoreList().empty());
}

// A fault injected at every kind of platform call of a reorganise: the files are as they
// were, or the next run finishes; and a run afterwards recovers every record.
TEST_F(ReorganiseTest, FaultAtEveryCallLeavesTheFilesOrASecondRunRecoversEveryRecord) {
  std::map<int, std::string> live = Populate(80);
  AddOrphanContinuation();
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
      [&] { Reorganise(); }, [&] { ExpectHolds(live); });
}

// The process ends at every call of a reorganise. The store is then either refused at
// its next open or holds every record with all its keys (never a store that opens with
// records missing from its keys, or with records still waiting in name.SAV); and a new
// reorganise brings every record back.
TEST_F(ReorganiseTest, EndingTheProcessAtEveryStepThenReorganisingAgain) {
  std::map<int, std::string> live = Populate(24);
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
    Reorganise();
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
      ChildProcess child([&, op = op, n = n] {
        FaultPlatform os;
        ScopedOs scoped(os);
        os.ExitAt(op, n, 99);
        Reorganise();
        return 0;
      });
      ASSERT_EQ(child.Wait(), 99);
      RecordStore* store = nullptr;
      OpenStore(store, name_);
      if (StoreOk) {
        CloseStore(store);
        ExpectHolds(live);
      }
      ExpectReorganised();
      ExpectHolds(live);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace dorvik::repair_test
