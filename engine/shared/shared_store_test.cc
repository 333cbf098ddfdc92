#include "engine/shared/shared_store.h"

#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/data/data_file.h"
#include "engine/files/files.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "engine/records/section_buffer.h"
#include "engine/records/var_records.h"
#include "engine/shared/network.h"
#include "engine/shared/startup.h"
#include "engine/store/store_check.h"
#include "gtest/gtest.h"
#include "platform/fault_platform.h"
#include "platform/test_support.h"

namespace dorvik {
namespace {

using testing_support::ChildProcess;
using testing_support::ReadWholeFile;
using testing_support::TempDir;

constexpr int32_t kSection = 64;

std::string Number(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%05d", value);
  return text;
}

KeyTable Keys(int count) {
  KeyTable keys{};
  for (int i = 0; i < count; ++i) keys[static_cast<size_t>(i)] = KeySpec{5, 1};
  return keys;
}

class SharedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineStartup();
    ASSERT_GE(CreatePagePool(0), 8);
    name_ = dir_ / "SHARED";
  }
  void TearDown() override {
    for (RecordStore*& store : stores_) {
      if (store != nullptr && IsOpenStore(store)) {
        UnlockStore(*store);
        CloseSharedStore(store);
      }
    }
    EngineShutdown();
    ReleasePagePool();
  }
  // A station of a network of 50 whose locks are the platform's byte-range locks.
  void BeStation(int16_t station) { InstallLockDriver(PlatformLockDriver(), station, 50, 2); }
  RecordStore*& Open() {
    stores_.push_back(nullptr);
    OpenSharedStore(stores_.back(), name_);
    EXPECT_TRUE(StoreOk) << StoreError;
    return stores_.back();
  }
  void Make(int keys) {
    RecordStore* made = nullptr;
    MakeSharedStore(made, name_, kSection, static_cast<int16_t>(keys), Keys(keys));
    ASSERT_TRUE(StoreOk) << StoreError;
    CloseSharedStore(made);
    ASSERT_TRUE(StoreOk);
  }
  std::string Dialog() { return ReadWholeFile(dir_ / "SHARED.DIA"); }
  // Records 1..62 with their keys, which fill the root page of key 1; the store closed.
  void FillTheRoot() {
    RecordStore*& store = Open();
    LockStore(*store);
    for (int i = 1; i <= 62; ++i) {
      int32_t n = 0;
      std::string record(kSection, '\0');
      record.replace(4, 5, Number(i));
      SharedAddRecord(*store, &n, record.data());
      SharedAddKey(*store, 1, n, Number(i));
    }
    UnlockStore(*store);
    CloseSharedStore(store);
    ASSERT_TRUE(StoreOk);
  }
  TempDir dir_;
  std::string name_;
  std::deque<RecordStore*> stores_;  // references stay valid as it grows
};

// The dialog file of a network of 50 stations: one flag set per station and set 0, the
// marker 2000 after the gate byte, the write region the last three bytes of the flags.
TEST_F(SharedStoreTest, DialogLayoutAndPublication) {
  BeStation(3);
  Make(5);
  RecordStore*& store = Open();
  EXPECT_EQ(store->shared->flag_set_size, 1);
  EXPECT_EQ(store->shared->write_region_offset, 51);
  std::string dialog = Dialog();
  ASSERT_EQ(dialog.size(), 54u);  // created by the open: the all-changed set published
  EXPECT_EQ(dialog[1], static_cast<char>(2000 & 0xFF));
  EXPECT_EQ(dialog[2], static_cast<char>(2000 >> 8));
  for (int s = 1; s <= 50; ++s) {
    EXPECT_EQ(static_cast<unsigned char>(dialog[3 + s]), s == 3 ? 0x00 : 0xFF) << s;
  }
  // Station 3 adds a record and a key 2 entry: the others learn that the data file,
  // key 2 and "something" changed; station 3's own set is cleared.
  // Every set starts with bit 4 (key 4) from an earlier change, to show the OR.
  std::filesystem::resize_file(dir_ / "SHARED.DIA", 3);
  std::string flags(51, '\x10');
  {
    std::FILE* f = std::fopen((dir_ / "SHARED.DIA").c_str(), "ab");
    std::fwrite(flags.data(), 1, flags.size(), f);
    std::fclose(f);
  }
  LockStore(*store);
  ASSERT_TRUE(StoreOk) << StoreError;
  int32_t n = 0;
  std::string record(kSection, '\0');
  SharedAddRecord(*store, &n, record.data());
  ASSERT_TRUE(StoreOk);
  SharedAddKey(*store, 2, n, "ABCDE");
  ASSERT_TRUE(StoreOk);
  UnlockStore(*store);
  ASSERT_TRUE(StoreOk) << StoreError;
  dialog = Dialog();
  ASSERT_EQ(dialog.size(), 54u);
  // Data file, key 2 and bit 6 (key count + 1: something changed), ORed into bit 4.
  const unsigned char expected = 0x10 | 0x01 | 0x04 | 0x40;
  EXPECT_EQ(static_cast<unsigned char>(dialog[3]), 0x10);  // set 0 is left as it was
  for (int s = 1; s <= 50; ++s) {
    EXPECT_EQ(static_cast<unsigned char>(dialog[3 + s]), s == 3 ? 0x00 : expected) << s;
  }
  CloseSharedStore(store);
  // Seven keys: two bytes a set, bit 8 the change marker.
  std::filesystem::remove(dir_ / "SHARED.DIA");
  name_ = dir_ / "SEVEN";
  Make(7);
  RecordStore*& seven = Open();
  EXPECT_EQ(seven->shared->flag_set_size, 2);
  EXPECT_EQ(seven->shared->write_region_offset, 102);
  EXPECT_EQ(ReadWholeFile(dir_ / "SEVEN.DIA").size(), 3u + 51 * 2);
}

// Two stations of one program: what one changes, the other applies when it synchronises,
// dropping exactly the cached pages of the changed keys.
TEST_F(SharedStoreTest, ApplyingChangesDropsThePagesOfChangedKeysOnly) {
  BeStation(1);
  Make(2);
  RecordStore*& writer = Open();
  LockStore(*writer);
  for (int i = 1; i <= 5; ++i) {
    SharedAddKey(*writer, 1, i, Number(i));
    SharedAddKey(*writer, 2, i, Number(i));
  }
  UnlockStore(*writer);
  ASSERT_TRUE(StoreOk);
  CloseSharedStore(writer);
  // The reader is station 2 (its own set), the writer station 1; one process, two opens.
  BeStation(2);
  RecordStore*& reader = Open();
  ReadLockStore(*reader);
  ASSERT_TRUE(StoreOk) << StoreError;
  EXPECT_EQ(UsedKeys(*reader, 1), 5);
  ASSERT_NE(GetPage(*reader, 1, reader->keys[1].root), nullptr);
  ASSERT_NE(GetPage(*reader, 2, reader->keys[2].root), nullptr);
  UnlockStore(*reader);
  BeStation(1);
  RecordStore*& other = Open();
  LockStore(*other);
  SharedAddKey(*other, 2, 6, Number(6));
  ASSERT_TRUE(StoreOk);
  UnlockStore(*other);
  ASSERT_TRUE(StoreOk) << StoreError;
  BeStation(2);
  auto cached = [&](int key) {
    int count = 0;
    for (const PageBuffer* buffer : PoolRingOrder()) {
      if (buffer->owner == reader && buffer->key == key) ++count;
    }
    return count;
  };
  EXPECT_EQ(cached(1), 1);
  EXPECT_EQ(cached(2), 1);
  ReadLockStore(*reader);
  ASSERT_TRUE(StoreOk) << StoreError;
  EXPECT_EQ(cached(1), 1);  // key 1 did not change
  EXPECT_EQ(cached(2), 0);  // key 2 did: its pages are dropped, its header read again
  EXPECT_EQ(reader->keys[2].entry_count, 6);
  UnlockStore(*reader);
}

// Changes only under the write lock; a write-locked store is not closed.
TEST_F(SharedStoreTest, ChangesNeedTheWriteLock) {
  Make(1);
  RecordStore*& store = Open();
  ReadLockStore(*store);
  ASSERT_TRUE(StoreOk);
  std::string before = ReadWholeFile(dir_ / "SHARED.DAT");
  int32_t n = 0;
  std::string record(kSection, '\0');
  SharedAddRecord(*store, &n, record.data());
  EXPECT_EQ(StoreError, kErrAddRecordNotLocked);
  SharedDeleteRecord(*store, 1);
  EXPECT_EQ(StoreError, kErrDeleteRecordNotLocked);
  SharedAddKey(*store, 1, 1, "A");
  EXPECT_EQ(StoreError, kErrAddKeyNotLocked);
  EXPECT_EQ(ReadWholeFile(dir_ / "SHARED.DAT"), before);
  LockStore(*store);
  ASSERT_TRUE(StoreOk);
  EXPECT_TRUE(IsWriteLocked(*store));
  EXPECT_FALSE(IsReadLocked(*store));
  CloseSharedStore(store);
  EXPECT_EQ(StoreError, kErrSharedCloseWriteLocked);
  EXPECT_NE(store, nullptr);
  UnlockStore(*store);
  CloseSharedStore(store);
  EXPECT_TRUE(StoreOk);
}

// A single user's store stays modified from one unlock to the next flush, and so keeps
// its mark on disk: a change cut off halfway after an earlier unlock leaves a store that
// is rebuilt at its next open, not one that claims to be sound. The flush clears it, and
// the next change sets it again.
TEST_F(SharedStoreTest, ASingleUsersStoreKeepsItsMarkUntilItsFlush) {
  SelectNetwork(false);
  ASSERT_TRUE(StoreOk);
  Make(1);
  RecordStore*& store = Open();
  auto add = [&](int id) {
    LockStore(*store);
    ASSERT_TRUE(StoreOk);
    int32_t n = 0;
    std::string record(kSection, '\0');
    SharedAddRecord(*store, &n, record.data());
    ASSERT_TRUE(StoreOk) << StoreError;
    SharedAddKey(*store, 1, n, Number(id));
    ASSERT_TRUE(StoreOk) << StoreError;
    UnlockStore(*store);
    ASSERT_TRUE(StoreOk) << StoreError;
  };
  auto mark = [&] { return static_cast<int>(ReadWholeFile(dir_ / "SHARED.DAT")[20]); };
  add(1);
  EXPECT_EQ(mark(), 1);
  add(2);
  EXPECT_EQ(mark(), 1);
  FlushStore(*store);
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(mark(), 0);
  add(3);
  EXPECT_EQ(mark(), 1);
  CloseSharedStore(store);
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(mark(), 0);
  LeaveNetwork();
}

// Only a file the system says is not there is missing: when asking after the dialog file
// or the data file fails otherwise, the open fails with that error (not as a conflict to
// wait for: nobody holds the file) and nothing is made anew over the files that are there.
TEST_F(SharedStoreTest, AFileThatCannotBeSeenIsNotTakenForAMissingOne) {
  Make(1);
  const std::string data = ReadWholeFile(dir_ / "SHARED.DAT");
  const std::string dialog = Dialog();
  for (int call : {1, 2}) {  // the dialog file's, then the data file's
    SCOPED_TRACE(call);
    RecordStore* store = nullptr;
    {
      platform::FaultPlatform faults;
      platform::ScopedOs scoped(faults);
      faults.FailNth(platform::Op::kGetAttributes, call, platform::kDosAccessDenied);
      OpenSharedStore(store, name_);
    }
    EXPECT_EQ(StoreError, kErrDos);
    EXPECT_EQ(LastDosError, platform::kDosAccessDenied);
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(ReadWholeFile(dir_ / "SHARED.DAT"), data);
    EXPECT_EQ(Dialog(), dialog);
  }
  RecordStore*& store = Open();
  EXPECT_TRUE(StoreOk);
  CloseSharedStore(store);
}

// Another program's open makes the dialog file of a missing store and deletes it again:
// a make that saw the file and then fails to open it looks again and makes the store; one
// that never gets to open it waits (a conflict, class 2) instead of failing as not found.
TEST_F(SharedStoreTest, AMakeWhoseDialogVanishesBeforeItsOpenLooksAgain) {
  {
    std::FILE* left = std::fopen((dir_ / "SHARED.DIA").c_str(), "wb");
    ASSERT_NE(left, nullptr);
    std::fclose(left);
  }
  RecordStore* store = nullptr;
  {
    platform::FaultPlatform faults;
    platform::ScopedOs scoped(faults);
    faults.FailAll(platform::Op::kOpen, platform::kDosFileNotFound);
    MakeSharedStore(store, name_, kSection, 1, Keys(1));
  }
  EXPECT_EQ(StoreError, kErrSharedOpen);
  EXPECT_EQ(StoreErrorClass(), 2);
  EXPECT_EQ(store, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "SHARED.DAT"));
  {
    platform::FaultPlatform faults;
    platform::ScopedOs scoped(faults);
    faults.FailNth(platform::Op::kOpen, 1, platform::kDosFileNotFound);
    MakeSharedStore(store, name_, kSection, 1, Keys(1));
  }
  ASSERT_TRUE(StoreOk) << StoreError;
  stores_.push_back(store);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "SHARED.DAT"));
}

// A kind above 7 fails to start: the previous driver, station and single-user state stay,
// while the active kind names the requested one.
TEST_F(SharedStoreTest, SelectingAnUnavailableNetwork) {
  SelectNetwork(false);
  ASSERT_TRUE(StoreOk);
  EXPECT_TRUE(SingleUser());
  SetNetworkKind(8);
  SelectNetwork(true);
  EXPECT_EQ(StoreError, kErrSelectNetwork);
  EXPECT_TRUE(SingleUser());
  EXPECT_EQ(StationNumber(), 0);
  EXPECT_EQ(Network().active_kind, 8);
  SetNetworkKind(4);
  SelectNetwork(true);
  EXPECT_EQ(StoreError, kErrSelectNetwork);  // no network shell on this platform
  LeaveNetwork();
  EXPECT_TRUE(StoreOk);
  EXPECT_EQ(NetworkKind(), 0);
  EXPECT_FALSE(NetworkActive());
}

// A station killed while write-locked in save mode in the middle of a change leaves an
// invalid dialog holding its journal; the next shared open rolls the change back and
// publishes the all-changed set: the store is exactly as before the change.
TEST_F(SharedStoreTest, AnInterruptedChangeIsRolledBackByTheNextOpen) {
  BeStation(4);
  Make(1);
  FillTheRoot();
  ChildProcess child([&] {
    RecordStore* mine = nullptr;
    OpenSharedStoreSaved(mine, name_);
    if (!StoreOk) return 2;
    LockStore(*mine);
    if (!StoreOk) return 3;
    AddKey(*mine, 1, 63, Number(63));  // splits the full root and makes a new one
    if (!StoreOk) return 4;
    // Stop inside the next change, after its before-images reached the journal and some
    // of its pages the index file.
    std::string record(kSection, '\x07');
    int32_t n = 0;
    platform::FaultPlatform faults;
    platform::ScopedOs scoped(faults);
    faults.ExitAt(platform::Op::kWrite, 3, 9);  // the journal, the record, then stop
    SharedAddRecord(*mine, &n, record.data());
    return 5;
  });
  ASSERT_EQ(child.Wait(), 9);
  std::string dialog = Dialog();
  ASSERT_GT(dialog.size(), 3u);
  EXPECT_NE(dialog.substr(1, 2), std::string("\xD0\x07", 2));  // no marker: not valid
  RecordStore*& again = Open();
  ASSERT_TRUE(StoreOk);
  dialog = Dialog();
  EXPECT_EQ(dialog.substr(1, 2), std::string("\xD0\x07", 2));
  for (int s = 1; s <= 50; ++s) {
    EXPECT_EQ(static_cast<unsigned char>(dialog[3 + s]), s == 4 ? 0x00 : 0xFF) << s;
  }
  // The interrupted add is gone; the committed key change stays.
  EXPECT_EQ(UsedRecordCount(*again), 62);
  EXPECT_EQ(again->keys[1].entry_count, 63);
  std::vector<std::string> problems = CheckStore(*again);
  EXPECT_TRUE(problems.empty()) << problems.front();
}

// A save-mode change that fails, and whose rollback fails too (two writes in a row fail,
// at every point of the change): the journal stays in the dialog file through the unlock
// and the close, and the next open rolls the change back. A journal write that fails
// twice (a disk that stays full) fails the change alone: its rollback needs only what
// reached the journal. Either way the store is then as before the change, or as after it.
TEST_F(SharedStoreTest, AChangeWhoseRollbackFailsIsRolledBackByTheNextOpen) {
  Make(1);
  FillTheRoot();
  namespace fs = std::filesystem;
  const fs::path saved = dir_ / "saved";
  fs::create_directory(saved);
  for (const char* file : {"SHARED.DAT", "SHARED.IX", "SHARED.DIA"}) {
    if (fs::exists(dir_ / file)) fs::copy_file(dir_ / file, saved / file);
  }
  int rolled_back_by_the_open = 0;
  for (int fail = 1;; ++fail) {
    SCOPED_TRACE("writes " + std::to_string(fail) + " and " + std::to_string(fail + 1) + " fail");
    for (const char* file : {"SHARED.DAT", "SHARED.IX", "SHARED.DIA"}) {
      fs::remove(dir_ / file);
      if (fs::exists(saved / file)) fs::copy_file(saved / file, dir_ / file);
    }
    RecordStore* store = nullptr;
    OpenSharedStoreSaved(store, name_);
    ASSERT_TRUE(StoreOk) << StoreError;
    LockStore(*store);
    ASSERT_TRUE(StoreOk) << StoreError;
    const KeyDescriptor before = store->keys[1];
    bool failed = false;
    int16_t error = 0;
    {
      platform::FaultPlatform faults;
      platform::ScopedOs scoped(faults);
      faults.FailNth(platform::Op::kWrite, fail, platform::kDosAccessDenied);
      faults.FailNth(platform::Op::kWrite, fail + 1, platform::kDosAccessDenied);
      SharedAddKey(*store, 1, 63, Number(63));  // splits the full root and makes a new one
      failed = !StoreOk;
      error = StoreError;
    }
    const bool journal_left = failed && error != kErrSharedAddKey && store->must_rebuild;
    // The change's first write is its journal records, kept back until then.
    if (fail == 1) {
      EXPECT_FALSE(journal_left) << "error " << error;
    }
    // A change rolled back in place leaves the store in memory as the files hold it.
    if (failed && !journal_left) {
      const KeyDescriptor& after = store->keys[1];
      EXPECT_EQ(after.entry_count, before.entry_count) << "error " << error;
      EXPECT_EQ(after.root, before.root) << "error " << error;
      EXPECT_EQ(after.allocated, before.allocated) << "error " << error;
      EXPECT_EQ(after.free_head, before.free_head) << "error " << error;
    }
    UnlockStore(*store);
    CloseSharedStore(store);
    if (journal_left) {
      ++rolled_back_by_the_open;
      EXPECT_NE(Dialog().substr(1, 2), std::string("\xD0\x07", 2));  // not valid
    }
    RecordStore*& again = Open();
    ASSERT_TRUE(StoreOk) << StoreError;
    std::vector<std::string> problems = CheckStore(*again);
    EXPECT_TRUE(problems.empty()) << problems.front();
    const int expected = failed ? 62 : 63;
    EXPECT_EQ(again->keys[1].entry_count, expected) << "error " << error;
    CloseSharedStore(again);
    stores_.pop_back();
    if (HasFailure() || !failed) break;
  }
  EXPECT_GT(rolled_back_by_the_open, 0);
}

// Without a network the dialog file is opened not shared: a second program on the same
// database meets a conflict to wait on (class 2), not a failure.
TEST_F(SharedStoreTest, ASecondProgramWithoutANetworkWaits) {
  Make(1);
  ChildProcess holder([&] {
    RecordStore* mine = nullptr;
    OpenSharedStore(mine, name_);
    return StoreOk ? 0 : 1;
  });
  holder.WaitReady();
  RecordStore* store = nullptr;
  OpenSharedStore(store, name_);
  EXPECT_EQ(StoreError, kErrSharedOpen);
  EXPECT_EQ(StoreErrorClass(), 2);
  EXPECT_EQ(store, nullptr);
  EXPECT_EQ(holder.Wait(), 0);
  stores_.push_back(nullptr);
  OpenSharedStore(stores_.back(), name_);
  EXPECT_TRUE(StoreOk) << StoreError;
}

// Variable-length records of a shared store go through the shared forms: added only
// under the write lock, measured and read under a temporary read lock.
TEST_F(SharedStoreTest, VariableLengthRecordsUseTheSharedForms) {
  ASSERT_TRUE(AllocSectionBuffer(kSection));
  Make(1);
  RecordStore*& store = Open();
  std::string record(150, 'v');
  DataReference reference = 0;
  AddVarRecord(*store, &reference, record.data(), static_cast<uint16_t>(record.size()));
  EXPECT_EQ(StoreError, kErrAddRecordNotLocked);
  LockStore(*store);
  AddVarRecord(*store, &reference, record.data(), static_cast<uint16_t>(record.size()));
  ASSERT_TRUE(StoreOk) << StoreError;
  UnlockStore(*store);
  uint16_t length = 0;
  VarRecordLength(*store, reference, &length);
  EXPECT_TRUE(StoreOk);
  EXPECT_EQ(length, 150);
  EXPECT_FALSE(IsReadLocked(*store));  // the temporary read lock is gone again
  std::string read(200, '\0');
  uint16_t count = 0;
  GetVarRecord(*store, reference, read.data(), &count);
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(read.substr(0, count), record);
  DeleteVarRecord(*store, reference);
  EXPECT_EQ(StoreError, kErrDeleteRecordNotLocked);
  FreeSectionBuffer();
}

}  // namespace
}  // namespace dorvik
