/*
 * Tests the record store end to end through its public calls: the exact bytes of new files, the
 * checks made at make and at open, the data file's free chain, refused record numbers, damaged
 * headers, the modified mark, forcing at close, inspection opens, leftover journals, close
 * failures and every way a program can end. The fixture starts the engine and a page pool before
 * each test and shuts both down after it. FaultPlatform, installed for a scope by ScopedOs, counts
 * operating-system calls and fails chosen ones. Child processes stand in for other programs that
 * hold the files or end without closing.
 */
#include "engine/store/store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "engine/base/bytes.h"
#include "engine/base/status.h"
#include "engine/base/store_list.h"
#include "engine/data/data_file.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "engine/shared/startup.h"
#include "gtest/gtest.h"
#include "platform/fault_platform.h"
#include "platform/heap.h"
#include "platform/test_support.h"

namespace dorvik {
namespace {

using platform::FaultPlatform;
using platform::Op;
using platform::ScopedOs;
using testing_support::ChildProcess;
using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

// Five keys of 20, 20, 5, 2 and 2 bytes; every key allows duplicates except key 1, whose
// duplicates byte the layout test expects to be 0.
KeyTable ContactKeys() {
  KeyTable keys{};
  const int lengths[] = {20, 20, 5, 2, 2};
  for (int i = 0; i < 5; ++i) keys[i] = KeySpec{static_cast<uint8_t>(lengths[i]), 1};
  keys[0].duplicates = 0;
  return keys;
}

// Reads the 32-bit field that starts offset bytes into a file image, through the engine's own
// GetInt32 so that the test uses the same byte order.
int32_t Int32At(const std::string& bytes, size_t offset) {
  return GetInt32(reinterpret_cast<const unsigned char*>(bytes.data()) + offset);
}

class StoreTest : public ::testing::Test {
 protected:
  // The pool must offer at least 8 pages or the test stops here; every store lives in a fresh
  // TempDir under the base name CUST.
  void SetUp() override {
    EngineStartup();
    ASSERT_GE(CreatePagePool(0), 8);
    name_ = dir_ / "CUST";
  }
  // Shutdown closes any store a test left open before the page pool those closes use is released.
  void TearDown() override {
    EngineShutdown();
    ReleasePagePool();
  }
  // The defaults give the contact layout of 5 keys and 384-byte sections; the assert fails the
  // test if the make reports an error.
  void Make(RecordStore*& store, int16_t key_count = 5, int32_t section = 384) {
    MakeStore(store, name_, section, key_count, ContactKeys());
    ASSERT_TRUE(StoreOk) << StoreError;
  }
  TempDir dir_;
  std::string name_;
};

TEST_F(StoreTest, NewStoreFilesMatchTheLayoutByteForByte) {
  RecordStore* store = nullptr;
  Make(store);
  // Before any record: section 0 of each file only; the data header says "modified".
  std::string data = ReadWholeFile(dir_ / "CUST.DAT");
  ASSERT_EQ(data.size(), 384u);
  // Only byte 20, the mark, is set: the header fields are written at the close below, which is why
  // the checks of -1 and 384 come after it.
  EXPECT_EQ(data, std::string(20, '\0') + '\x01' + std::string(363, '\0'));
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.IX"), std::string(5858, '\0'));
  EXPECT_EQ(store->index_section_length, 5858);
  // Each key's header starts where the previous slot ends: 0+1804=1804, +1804=3608, +874=4482,
  // +688=5170, and +688=5858, the index section length checked above.
  const int32_t offsets[] = {0, 1804, 3608, 4482, 5170};
  const int32_t slots[] = {1804, 1804, 874, 688, 688};
  for (int k = 1; k <= 5; ++k) {
    EXPECT_EQ(store->keys[k].key_offset, offsets[k - 1]);
    EXPECT_EQ(store->keys[k].slot_length, slots[k - 1]);
  }
  CloseStore(store);
  ASSERT_TRUE(StoreOk) << StoreError;
  EXPECT_EQ(store, nullptr);

  data = ReadWholeFile(dir_ / "CUST.DAT");
  ASSERT_EQ(data.size(), 384u);
  EXPECT_EQ(Int32At(data, 0), -1);  // free head
  EXPECT_EQ(Int32At(data, 4), 0);   // free count
  EXPECT_EQ(Int32At(data, 8), 0);   // sections allocated
  EXPECT_EQ(Int32At(data, 12), 384);
  EXPECT_EQ(Int32At(data, 16), 5);  // key count
  EXPECT_EQ(data[20], 0);           // closed properly
  EXPECT_EQ(data.substr(21), std::string(363, '\0'));

  std::string index = ReadWholeFile(dir_ / "CUST.IX");
  ASSERT_EQ(index.size(), 5858u);
  // Each key header holds free head -1, zero counts, pages allocated at 8, the slot length at 12,
  // the root at 16, the duplicates byte at 20 and the entry count at 22.
  for (int k = 0; k < 5; ++k) {
    size_t at = static_cast<size_t>(offsets[k]);
    EXPECT_EQ(Int32At(index, at + 0), -1);
    EXPECT_EQ(Int32At(index, at + 4), 0);
    EXPECT_EQ(Int32At(index, at + 8), 0);
    EXPECT_EQ(Int32At(index, at + 12), slots[k]);
    EXPECT_EQ(Int32At(index, at + 16), 0);
    EXPECT_EQ(index[at + 20], k == 0 ? 0 : 1);  // duplicates flag from the key table
    EXPECT_EQ(Int32At(index, at + 22), 0);
  }
}

TEST_F(StoreTest, MakeChecksAndLeavesNoFilesBehind) {
  RecordStore* store = nullptr;
  // Each refused make sets its own error: section 20 is too short, and key counts 11 and -1 lie
  // outside what is accepted (0 is accepted in a later test).
  MakeStore(store, name_, 20, 5, ContactKeys());
  EXPECT_EQ(StoreError, kErrSectionTooShort);
  MakeStore(store, name_, 384, 11, ContactKeys());
  EXPECT_EQ(StoreError, kErrKeyCount);
  MakeStore(store, name_, 384, -1, ContactKeys());
  EXPECT_EQ(StoreError, kErrKeyCount);
  KeyTable bad = ContactKeys();
  bad[3].length = 31;
  MakeStore(store, name_, 384, 5, bad);
  EXPECT_EQ(StoreError, kErrKeyLength);
  // After all these refusals no store was handed out and neither file exists.
  EXPECT_EQ(store, nullptr);
  EXPECT_FALSE(NameExists(dir_ / "CUST.DAT"));
  EXPECT_FALSE(NameExists(dir_ / "CUST.IX"));
  // Zero is refused as a key length just as 31 is, while 20 passes.
  bad[3].length = 0;
  MakeStore(store, name_, 384, 5, bad);
  EXPECT_EQ(StoreError, kErrKeyLength);
  EXPECT_TRUE(OpenStoreList().empty());
}

TEST_F(StoreTest, EveryFailedWriteDuringMakeDeletesTheFiles) {
  // Count the writes of a good make, then fail each one in turn.
  int writes = 0;
  {
    // A clean make under the counting platform gives the number of writes to fail one by one
    // below.
    FaultPlatform os;
    ScopedOs scoped(os);
    RecordStore* store = nullptr;
    Make(store);
    writes = os.Calls(Op::kWrite);
    CloseStore(store);
    DeleteStoreFiles(name_);
  }
  ASSERT_GT(writes, 0);
  // For each n only the nth write fails, and the make must report kErrDos and delete both files,
  // whichever file that write was for.
  for (int n = 1; n <= writes; ++n) {
    FaultPlatform os;
    ScopedOs scoped(os);
    os.FailNth(Op::kWrite, n, platform::kDosAccessDenied);
    RecordStore* store = nullptr;
    MakeStore(store, name_, 384, 5, ContactKeys());
    EXPECT_FALSE(StoreOk) << "write " << n;
    EXPECT_EQ(StoreError, kErrDos) << "write " << n;
    EXPECT_EQ(store, nullptr);
    EXPECT_FALSE(NameExists(dir_ / "CUST.DAT")) << "write " << n;
    EXPECT_FALSE(NameExists(dir_ / "CUST.IX")) << "write " << n;
  }
  // A failed create of the index file deletes the data file.
  FaultPlatform os;
  ScopedOs scoped(os);
  // The DOS code of the failed create reaches the caller as kErrCreatePathNotFound rather than as
  // kErrDos.
  os.FailNth(Op::kCreate, 2, platform::kDosPathNotFound);
  RecordStore* store = nullptr;
  MakeStore(store, name_, 384, 5, ContactKeys());
  EXPECT_EQ(StoreError, kErrCreatePathNotFound);
  EXPECT_FALSE(NameExists(dir_ / "CUST.DAT"));
}

TEST_F(StoreTest, StoreWithoutKeysHasNoIndexFile) {
  // A stale index file from an earlier store must be removed when the new store has no keys.
  WriteWholeFile(dir_ / "CUST.IX", "old");
  RecordStore* store = nullptr;
  // No keys and 64-byte sections: records are still added, counted and reopened without any index.
  Make(store, 0, 64);
  EXPECT_FALSE(NameExists(dir_ / "CUST.IX"));
  int32_t record = 0;
  AddRecord(*store, &record, std::string(64, 'r').data());
  ASSERT_TRUE(StoreOk);
  CloseStore(store);
  ASSERT_TRUE(StoreOk);
  OpenStore(store, name_);
  ASSERT_TRUE(StoreOk) << StoreError;
  EXPECT_EQ(UsedRecordCount(*store), 1);
  CloseStore(store);
}

TEST_F(StoreTest, DataFreeChainIsLastInFirstOut) {
  RecordStore* store = nullptr;
  Make(store);
  std::string record(384, 'a');
  int32_t number = 0;
  // Numbers start at 1 because section 0 holds the header; the first character tells the records
  // apart.
  for (int i = 1; i <= 3; ++i) {
    record[0] = static_cast<char>('0' + i);
    AddRecord(*store, &number, record.data());
    ASSERT_TRUE(StoreOk);
    EXPECT_EQ(number, i);
  }
  EXPECT_EQ(UsedRecordCount(*store), 3);
  // The first record lies at bytes 384..767.
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.DAT").substr(384, 384), std::string("1") + record.substr(1));
  // Deleting 2 then 3 pushes each onto the head, and a freed section's first four bytes hold the
  // next free number: head 3, section 3 holds 2, and section 2 holds -1 for the end.
  DeleteRecord(*store, 2);
  DeleteRecord(*store, 3);
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(store->keys[0].free_head, 3);
  EXPECT_EQ(Int32At(ReadWholeFile(dir_ / "CUST.DAT"), 3 * 384), 2);
  EXPECT_EQ(Int32At(ReadWholeFile(dir_ / "CUST.DAT"), 2 * 384), -1);
  EXPECT_EQ(UsedRecordCount(*store), 1);
  // Adds pop 3, then 2, and with the chain empty the next one comes from a new section 4.
  for (int expected : {3, 2, 4}) {
    AddRecord(*store, &number, record.data());
    ASSERT_TRUE(StoreOk);
    EXPECT_EQ(number, expected);
  }
  DeleteRecord(*store, 0);
  EXPECT_EQ(StoreError, kErrDeleteRecordZero);
  PutRecord(*store, 0, record.data());
  EXPECT_EQ(StoreError, kErrPutRecordZero);
  std::string header(384, 'x');
  // Record 0 reads the header section, which is all zeros past byte 20.
  GetRecord(*store, 0, header.data());
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(header.substr(21), std::string(363, '\0'));
  // Record 99 lies beyond the end of the file, so the read comes up short.
  GetRecord(*store, 99, header.data());
  EXPECT_EQ(StoreError, kErrShortRead);
  CloseStore(store);
  ASSERT_TRUE(StoreOk);
  // After the close the chain is empty and four sections are allocated.
  std::string data = ReadWholeFile(dir_ / "CUST.DAT");
  EXPECT_EQ(Int32At(data, 0), -1);
  EXPECT_EQ(Int32At(data, 4), 0);
  EXPECT_EQ(Int32At(data, 8), 4);
}

TEST_F(StoreTest, RecordNumbersThatWereNeverGivenOutAreRefused) {
  RecordStore* store = nullptr;
  Make(store);
  std::string record(384, 'r');
  int32_t number = 0;
  AddRecord(*store, &number, record.data());
  // 11184811 * 384 wraps to 128 in 32 bits: it must not land on record 1.
  PutRecord(*store, 11184811, record.data());
  EXPECT_EQ(StoreError, kErrPutRecordZero);
  // Only record 1 exists, so a put to 2, deletes of 50 and -1, and the read past the end are all
  // refused.
  PutRecord(*store, 2, record.data());
  EXPECT_EQ(StoreError, kErrPutRecordZero);
  DeleteRecord(*store, 50);
  EXPECT_EQ(StoreError, kErrDeleteRecordZero);
  DeleteRecord(*store, -1);
  EXPECT_EQ(StoreError, kErrDeleteRecordZero);
  GetRecord(*store, 11184811, record.data());
  EXPECT_EQ(StoreError, kErrShortRead);
  // The refusals changed nothing: the next add still gets 2, and record 1 keeps its bytes.
  AddRecord(*store, &number, record.data());
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(number, 2);
  CloseStore(store);
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.DAT").substr(384, 384), std::string(384, 'r'));
}

TEST_F(StoreTest, DamagedHeadersAndChainsAreReportedNotFollowed) {
  RecordStore* store = nullptr;
  Make(store);
  std::string record(384, 'd');
  int32_t number = 0;
  // Three records, then 2 and 3 freed, leave the chain 3 -> 2 -> end, with 3 sections allocated
  // and 2 free.
  for (int i = 0; i < 3; ++i) AddRecord(*store, &number, record.data());
  DeleteRecord(*store, 2);
  DeleteRecord(*store, 3);
  CloseStore(store);
  ASSERT_TRUE(StoreOk);
  std::string data = ReadWholeFile(dir_ / "CUST.DAT");
  std::string index = ReadWholeFile(dir_ / "CUST.IX");
  // Section 2 now links back to 3: the chain 3 -> 2 -> 3 loops.
  std::string looped = data;
  PutInt32(reinterpret_cast<unsigned char*>(looped.data()) + 2 * 384, 3);
  WriteWholeFile(dir_ / "CUST.DAT", looped);
  OpenStore(store, name_);
  ASSERT_TRUE(StoreOk) << StoreError;
  // The first two adds take 3 and 2 as usual; the third follows the forged link back to 3, which
  // is now in use, and the store refuses it.
  AddRecord(*store, &number, record.data());
  EXPECT_EQ(number, 3);
  AddRecord(*store, &number, record.data());
  EXPECT_EQ(number, 2);
  AddRecord(*store, &number, record.data());  // would hand out 3 a second time
  EXPECT_EQ(StoreError, kErrDamagedStore);
  CloseStore(store);
  // Damage found leaves the store marked for a rebuild.
  OpenStore(store, name_);
  EXPECT_EQ(StoreError, kErrNotClosedProperly);

  // Headers with impossible counts do not open.
  auto expect_damaged = [&](const std::string& d, const std::string& ix) {
    WriteWholeFile(dir_ / "CUST.DAT", d);
    WriteWholeFile(dir_ / "CUST.IX", ix);
    RecordStore* s = nullptr;
    OpenStore(s, name_);
    EXPECT_EQ(StoreError, kErrDamagedStore);
    EXPECT_EQ(s, nullptr);
  };
  // Returns a copy of bytes with one 32-bit field overwritten, so data and index stay unchanged
  // for the next case.
  auto with_int = [](std::string bytes, size_t offset, int32_t value) {
    PutInt32(reinterpret_cast<unsigned char*>(bytes.data()) + offset, value);
    return bytes;
  };
  expect_damaged(with_int(data, 8, -1), index);          // sections allocated
  // The free head is 9 while only 3 sections are allocated.
  expect_damaged(with_int(data, 0, 9), index);           // free head past the end
  // A free count of 5 exceeds the 3 sections allocated.
  expect_damaged(with_int(data, 4, 5), index);           // free count above allocated
  // 6000000 sections of 384 bytes come to 2,304,000,000 bytes, above 2,147,483,648.
  expect_damaged(with_int(data, 8, 6000000), index);     // past 2 GiB
  expect_damaged(data, with_int(index, 1804 + 8, -1));   // pages allocated of key 2
  // No key was added, so key 2 has no pages and a root at 3 cannot exist.
  expect_damaged(data, with_int(index, 1804 + 16, 3));   // root past the pages
  expect_damaged(data, with_int(index, 1804 + 22, -5));  // entry count
}

TEST_F(StoreTest, ModifiedMarkIsWrittenOncePerChangeCycle) {
  RecordStore* store = nullptr;
  Make(store);
  CloseStore(store);
  OpenStore(store, name_);
  ASSERT_TRUE(StoreOk);
  // Counting starts after the reopen, so only the writes of the changes below are counted.
  FaultPlatform os;
  ScopedOs scoped(os);
  std::string record(384, 'm');
  int32_t number;
  AddRecord(*store, &number, record.data());
  AddRecord(*store, &number, record.data());
  PutRecord(*store, 1, record.data());
  DeleteRecord(*store, 2);
  // Counts one-byte writes, which is how the test tells writes of the mark at byte 20 apart from
  // the others.
  auto one_byte_writes = [&] {
    int count = 0;
    for (uint32_t size : os.WriteSizes()) count += size == 1 ? 1 : 0;
    return count;
  };
  // Four changes in a row write the mark only once.
  EXPECT_EQ(one_byte_writes(), 1);
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.DAT")[20], 1);
  FlushStore(*store);
  ASSERT_TRUE(StoreOk);
  // The flush clears the mark on disk and ends the change cycle.
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.DAT")[20], 0);
  os.ResetCounts();
  FlushStore(*store);  // unchanged: writes nothing
  EXPECT_TRUE(os.WriteSizes().empty());
  // The first change after a flush starts a new cycle and writes the mark again.
  AddRecord(*store, &number, record.data());
  EXPECT_EQ(one_byte_writes(), 1);
  CloseStore(store);
  // The close clears the mark once more.
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.DAT")[20], 0);
}

// A store closed properly is on disk as closed: a power cut right after the close (every
// write since its file's last force forgotten) loses none of the changes made since the
// last flush, and the store opens without a rebuild. A store closed unchanged forces
// nothing.
TEST_F(StoreTest, AProperCloseForcesWhatChangedSinceTheLastFlush) {
  FaultPlatform os;  // the store's files are opened through it: it knows their names
  ScopedOs scoped(os);
  RecordStore* store = nullptr;
  Make(store);
  std::string record(384, 'c');
  int32_t number;
  AddRecord(*store, &number, record.data());
  AddKey(*store, 1, number, "first");
  FlushStore(*store);
  ASSERT_TRUE(StoreOk);
  // From here on writes are remembered, so that those not forced before the simulated crash can be
  // dropped.
  os.RecordForCrash(true);
  for (int i = 0; i < 40; ++i) {
    AddRecord(*store, &number, record.data());
    AddKey(*store, 1, number, "more" + std::to_string(100 + i));
  }
  CloseStore(store);
  ASSERT_TRUE(StoreOk);
  // Drops every write not yet forced, as a power cut right after the close would.
  os.ForgetUnforcedWrites();
  OpenStore(store, name_);
  ASSERT_TRUE(StoreOk) << StoreError;
  // The record from before the flush and the 40 added after it must all survive, each with its
  // key.
  EXPECT_EQ(UsedRecordCount(*store), 41);
  EXPECT_EQ(UsedKeys(*store, 1), 41);
  os.ResetCounts();
  // Closing the reopened store, which is unchanged, must force nothing.
  CloseStore(store);
  EXPECT_EQ(os.Calls(Op::kForce), 0);
}

TEST_F(StoreTest, StoreOpenedForInspectionWritesNothing) {
  RecordStore* store = nullptr;
  Make(store);
  std::string record(384, '\0');
  int32_t number = 0;
  AddRecord(*store, &number, record.data());
  AddKey(*store, 1, number, "ONE");
  CloseStore(store);
  ASSERT_TRUE(StoreOk);
  std::string data = ReadWholeFile(dir_ / "CUST.DAT");
  data[20] = 1;  // left as by a program that did not close it
  WriteWholeFile(dir_ / "CUST.DAT", data);
  std::string index = ReadWholeFile(dir_ / "CUST.IX");

  OpenStore(store, name_);
  // The normal open refuses the store because the mark is set.
  EXPECT_EQ(StoreError, kErrNotClosedProperly);
  {
    FaultPlatform os;
    ScopedOs scoped(os);
    // The inspection open accepts the store and reports the mark through modified, but its handles
    // cannot write.
    OpenStoreForInspection(store, name_, false);
    ASSERT_TRUE(StoreOk) << StoreError;
    EXPECT_TRUE(store->modified);
    EXPECT_EQ(UsedKeys(*store, 1), 1);
    AddRecord(*store, &number, record.data());
    EXPECT_FALSE(StoreOk) << "the handles cannot write";
    os.ResetCounts();
    FlushStore(*store);
    CloseStore(store);
    EXPECT_TRUE(StoreOk);
    EXPECT_TRUE(os.WriteSizes().empty()) << "a flush and the close write nothing";
  }
  // Both files are byte for byte what they were before the inspection.
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.DAT"), data);
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.IX"), index);

  // Another program holding the files keeps the inspection out, unless asked to ignore it.
  ChildProcess holder([this] {
    platform::Handle handle;
    return platform::Os().Open(dir_ / "CUST.DAT", platform::ShareMode::kCompatibility, &handle);
  });
  holder.WaitReady();
  OpenStoreForInspection(store, name_, false);
  EXPECT_EQ(StoreError, kErrDos);
  EXPECT_EQ(LastDosError, platform::kDosSharingViolation);
  // With the ignore flag set, the same open succeeds even though the file is held.
  OpenStoreForInspection(store, name_, true);
  ASSERT_TRUE(StoreOk) << StoreError;
  CloseStore(store);
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.DAT"), data);
}

TEST_F(StoreTest, ProgramEndingWithoutCloseLeavesTheStoreToBeRebuilt) {
  RecordStore* store = nullptr;
  Make(store);
  CloseStore(store);
  // The child opens the store, changes it so that the mark is written, and returns without
  // CloseStore.
  ChildProcess child([&] {
    RecordStore* mine = nullptr;
    OpenStore(mine, name_);
    if (!StoreOk) return 1;
    int32_t number;
    AddRecord(*mine, &number, std::string(384, 'c').data());
    return StoreOk ? 0 : 2;  // and ends without closing
  });
  EXPECT_EQ(child.Wait(), 0);
  OpenStore(store, name_);
  EXPECT_EQ(StoreError, kErrNotClosedProperly);
  EXPECT_EQ(store, nullptr);
}

TEST_F(StoreTest, OpenChecks) {
  RecordStore* store = nullptr;
  Make(store);
  // A second open of a store that is already open is refused and leaves the caller's pointer as it
  // was.
  RecordStore* kept = store;
  OpenStore(store, name_);
  EXPECT_EQ(StoreError, kErrStoreAlreadyOpen);
  EXPECT_EQ(store, kept);
  CloseStore(store);
  ASSERT_TRUE(StoreOk);

  RecordStore* missing = nullptr;
  OpenStore(missing, dir_ / "NONE");
  EXPECT_EQ(StoreError, kErrFileNotFound);

  std::string data = ReadWholeFile(dir_ / "CUST.DAT");
  std::string index = ReadWholeFile(dir_ / "CUST.IX");
  // Writes a damaged pair of files, then checks that the open fails with error, hands out nothing
  // and leaves no store on the open list.
  auto expect_open_error = [&](const std::string& d, const std::string& ix, int16_t error) {
    WriteWholeFile(dir_ / "CUST.DAT", d);
    WriteWholeFile(dir_ / "CUST.IX", ix);
    RecordStore* s = nullptr;
    OpenStore(s, name_);
    EXPECT_EQ(StoreError, error);
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(OpenStoreList().empty());
  };
  std::string bad = data;
  // 11 keys is above any count a make accepts.
  bad[16] = 11;
  expect_open_error(bad, index, kErrHeaderKeyCount);
  bad = data;
  bad[20] = 1;
  expect_open_error(bad, index, kErrNotClosedProperly);
  std::string bad_index = index;
  // Key 2's slot length becomes 2425 instead of the 1804 that the layout gives a 20-byte key.
  PutInt32(reinterpret_cast<unsigned char*>(bad_index.data()) + 1804 + 12, 2425);
  expect_open_error(data, bad_index, kErrSlotLength);
  // Ten bytes are too few to hold the data header.
  expect_open_error(data.substr(0, 10), index, kErrShortRead);
  bad = data;
  // A section length of 0 counts as damage rather than as an ordinary open error.
  PutInt32(reinterpret_cast<unsigned char*>(bad.data()) + 12, 0);
  expect_open_error(bad, index, kErrDamagedStore);

  WriteWholeFile(dir_ / "CUST.DAT", data);
  // With the index file gone, the store is treated as one to rebuild, not as missing.
  std::remove((dir_ / "CUST.IX").c_str());
  OpenStore(store, name_);
  EXPECT_EQ(StoreError, kErrNotClosedProperly);
  WriteWholeFile(dir_ / "CUST.IX", index);
  OpenStore(store, dir_ / "cust");  // found without regard to case
  EXPECT_TRUE(StoreOk) << StoreError;
  CloseStore(store);
}

TEST_F(StoreTest, LeftOverJournalIsHandledAtOpen) {
  RecordStore* store = nullptr;
  Make(store);
  CloseStore(store);
  WriteWholeFile(dir_ / "CUST.DIA", std::string(1, '\0'));  // a committed journal
  OpenStore(store, name_);
  ASSERT_TRUE(StoreOk) << StoreError;
  // Handling the committed journal removes it, and the store opens.
  EXPECT_FALSE(NameExists(dir_ / "CUST.DIA"));
  CloseStore(store);
  // Before-images that this build cannot replay keep the store closed.
  WriteWholeFile(dir_ / "CUST.DIA", std::string("\0\xE8\x03", 3) + std::string(32, '\0'));
  OpenStore(store, name_);
  EXPECT_EQ(StoreError, kErrJournalReplay);
  EXPECT_EQ(store, nullptr);
  // The refused journal stays on disk, and no store is handed out.
  EXPECT_TRUE(NameExists(dir_ / "CUST.DIA"));
}

TEST_F(StoreTest, CloseFailuresAndDriveNotReady) {
  RecordStore* store = nullptr;
  Make(store);
  RecordStore* stale = store;
  {
    FaultPlatform os;
    ScopedOs scoped(os);
    // The first attribute query fails with drive not ready; the close stops there, and the store
    // stays open under the same pointer, so the close can be tried again.
    os.DriveNotReadyAt(Op::kGetAttributes, 1);
    CloseStore(store);
    EXPECT_EQ(StoreError, kErrDriveNotReady);
    EXPECT_EQ(store, stale);
    EXPECT_TRUE(IsOpenStore(store));
    // Now only the file close fails: the close reports it, but the store still leaves the open
    // list and the pointer is cleared.
    os.FailNth(Op::kClose, 1, platform::kDosAccessDenied);
    CloseStore(store);
    EXPECT_EQ(StoreError, kErrCloseFailed);
    EXPECT_EQ(store, nullptr);
    EXPECT_FALSE(IsOpenStore(stale));
  }
  // The failed close left the mark set: the store must be rebuilt.
  OpenStore(store, name_);
  EXPECT_EQ(StoreError, kErrNotClosedProperly);
  RecordStore* never = nullptr;
  CloseStore(never);
  EXPECT_EQ(StoreError, kErrCloseNotOpen);
}

// A store that was only read loses nothing when its close fails: the failure is reported,
// the files stay as they were and the next open finds the store sound.
TEST_F(StoreTest, AFailedCloseOfAnUnchangedStoreLeavesItAsItWas) {
  RecordStore* store = nullptr;
  Make(store);
  CloseStore(store);
  ASSERT_TRUE(StoreOk);
  const std::string data = ReadWholeFile(dir_ / "CUST.DAT");
  const std::string index = ReadWholeFile(dir_ / "CUST.IX");
  OpenStore(store, name_);
  ASSERT_TRUE(StoreOk) << StoreError;
  {
    FaultPlatform os;
    ScopedOs scoped(os);
    os.FailNth(Op::kClose, 1, platform::kDosAccessDenied);  // the index file's
    CloseStore(store);
    EXPECT_EQ(StoreError, kErrCloseFailed);
  }
  // Only the close call failed, so neither file changed and the next open finds no mark.
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.DAT"), data);
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.IX"), index);
  OpenStore(store, name_);
  EXPECT_TRUE(StoreOk) << StoreError;
  CloseStore(store);
}

TEST_F(StoreTest, ShutdownClosesEveryOpenStore) {
  RecordStore* a = nullptr;
  RecordStore* b = nullptr;
  // Two stores are open: CUST unchanged and OTHER with one 100-byte record and a single key.
  Make(a);
  MakeStore(b, dir_ / "OTHER", 100, 1, ContactKeys());
  ASSERT_TRUE(StoreOk);
  int32_t number;
  AddRecord(*b, &number, std::string(100, 'b').data());
  // Shutdown closes both stores, empties the open list and clears both marks.
  EngineShutdown();
  EXPECT_TRUE(OpenStoreList().empty());
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.DAT")[20], 0);
  EXPECT_EQ(ReadWholeFile(dir_ / "OTHER.DAT")[20], 0);
  // After a restart OTHER reopens without a rebuild and still holds its record; TearDown's
  // shutdown closes it.
  EngineStartup();
  OpenStore(a, dir_ / "OTHER");
  EXPECT_TRUE(StoreOk);
  EXPECT_EQ(UsedRecordCount(*a), 1);
}

TEST_F(StoreTest, FlushAllAndDeleteStoreFiles) {
  RecordStore* store = nullptr;
  Make(store);
  int32_t number;
  AddRecord(*store, &number, std::string(384, 'f').data());
  // Flushing every store writes the header, with the mark cleared and one section allocated.
  FlushAllStores();
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(ReadWholeFile(dir_ / "CUST.DAT")[20], 0);
  EXPECT_EQ(Int32At(ReadWholeFile(dir_ / "CUST.DAT"), 8), 1);
  CloseStore(store);
  DeleteStoreFiles(name_);
  EXPECT_TRUE(StoreOk);
  EXPECT_FALSE(NameExists(dir_ / "CUST.DAT"));
  EXPECT_FALSE(NameExists(dir_ / "CUST.IX"));
  // The files are already gone, so a second delete reports file not found.
  DeleteStoreFiles(name_);
  EXPECT_EQ(StoreError, kErrFileNotFound);
}

}  // namespace
}  // namespace dorvik

namespace dorvik {
namespace {

// Runs the exit probe with mode in dir; returns its exit code (-1 when it did not exit).
int RunExitProbe(const std::string& mode, const std::string& dir) {
  // Forks, and the child runs the probe program with the mode and the directory as its arguments.
  pid_t pid = ::fork();
  // Only the child gets here; if execl returns, the probe could not be run and the child exits
  // with 127.
  if (pid == 0) {
    ::execl(DORVIK_EXIT_PROBE_PATH, DORVIK_EXIT_PROBE_PATH, mode.c_str(), dir.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A probe killed by a signal gives -1, which no row of the table expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every end of a program closes its stores through the exit chain: the store opens
// cleanly afterwards and holds the record and its key.
TEST_F(StoreTest, EveryEndOfAProgramClosesItsStores) {
  // Each way of ending the probe, with the exit code it must produce; after each one the store
  // must open with its one record, keyed ENDING.
  const struct {
    const char* mode;
    int code;
  } ends[] = {{"return", 0}, {"exit", 3}, {"halt", 4}, {"throw", 255}};
  for (const auto& end : ends) {
    SCOPED_TRACE(end.mode);
    // Each mode gets a fresh directory, so no run sees another run's files.
    TempDir dir;
    ASSERT_EQ(RunExitProbe(end.mode, dir.path()), end.code);
    RecordStore* store = nullptr;
    OpenStore(store, dir / "CUST");
    ASSERT_TRUE(StoreOk) << StoreError;
    EXPECT_EQ(UsedRecordCount(*store), 1);
    EXPECT_EQ(UsedKeys(*store, 1), 1);
    DataReference reference = 0;
    // Looking up ENDING on key 1 must give reference 1, the probe's only record.
    FindKeyPosition(*store, 1, reference, "ENDING");
    EXPECT_TRUE(StoreOk);
    EXPECT_EQ(reference, 1);
    CloseStore(store);
  }
}

// A store whose program stopped before its first flush has a data header of zeros and
// the mark 1: it is refused as not closed properly (to be rebuilt), not as damaged.
TEST_F(StoreTest, StoreAbandonedBeforeItsFirstFlushIsNotClosedProperly) {
  TempDir dir;
  // In the abandon mode the probe exits with 5 before its first flush.
  ASSERT_EQ(RunExitProbe("abandon", dir.path()), 5);
  std::string data = ReadWholeFile(dir / "CUST.DAT");
  ASSERT_GE(data.size(), 21u);
  EXPECT_EQ(data.substr(0, 20), std::string(20, '\0'));
  EXPECT_EQ(data[20], 1);
  RecordStore* store = nullptr;
  OpenStore(store, dir / "CUST");
  EXPECT_EQ(StoreError, kErrNotClosedProperly);
  EXPECT_EQ(store, nullptr);
}

// Like every engine operation, the two queries start from a fresh status.
TEST_F(StoreTest, QueriesResetTheStatus) {
  RecordStore* store = nullptr;
  Make(store);
  // The failing status is set on purpose; the query must clear it on entry, and a new store counts
  // 0 records.
  SetStoreError(kErrDamagedStore);
  EXPECT_EQ(UsedRecordCount(*store), 0);
  EXPECT_TRUE(StoreOk);
  SetStoreError(kErrDamagedStore);
  EXPECT_TRUE(IsOpenStore(store));
  EXPECT_TRUE(StoreOk);
  CloseStore(store);
}

}  // namespace
}  // namespace dorvik
