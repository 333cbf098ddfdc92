#include "engine/journal/journal.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/data/data_file.h"
#include "engine/files/files.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "engine/shared/shared_store.h"
#include "engine/shared/startup.h"
#include "engine/store/store.h"
#include "engine/store/store_check.h"
#include "gtest/gtest.h"
#include "platform/fault_platform.h"
#include "platform/heap.h"
#include "platform/test_support.h"

namespace dorvik {
namespace {

using testing_support::ChildProcess;
using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

constexpr int32_t kSection = 64;

std::string Number(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%05d", value);
  return text;
}

std::string Record(int value) {
  std::string bytes(kSection, '\0');
  bytes.replace(4, 5, Number(value));
  return bytes;
}

// Puts an open store into save mode with an empty journal beside it (what the shared
// open in save mode leaves).
void EnterSaveMode(RecordStore& store, const std::string& name) {
  AssignStoreFile(store.dialog, StoreNames(name).dialog);
  CreateFile(store.dialog);
  ASSERT_TRUE(StoreOk);
  const unsigned char zero = 0;
  WriteAt(store.dialog, 0, 1, &zero);
  ASSERT_TRUE(StoreOk);
  store.save_mode = true;
}

// What a store holds: the data header's counts, every record in use, every key's
// entries in order.
struct Contents {
  int32_t allocated = 0;
  int32_t free_count = 0;
  std::map<int32_t, std::string> records;
  std::vector<std::vector<std::pair<std::string, DataReference>>> keys;
  bool operator==(const Contents&) const = default;
};

Contents Read(RecordStore& store) {
  Contents c;
  c.allocated = store.DataDescriptor().allocated;
  c.free_count = store.DataDescriptor().free_count;
  std::vector<bool> free(static_cast<size_t>(c.allocated) + 1, false);
  for (int32_t s = store.DataDescriptor().free_head; s > 0 && s <= c.allocated;) {
    free[static_cast<size_t>(s)] = true;
    std::string link(4, '\0');
    GetRecord(store, s, std::string(kSection, '\0').data());
    unsigned char bytes[kSection];
    GetRecord(store, s, bytes);
    s = GetInt32(bytes);
  }
  for (int32_t n = 1; n <= c.allocated; ++n) {
    if (free[static_cast<size_t>(n)]) continue;
    std::string bytes(kSection, '\0');
    GetRecord(store, n, bytes.data());
    c.records[n] = bytes;
  }
  for (int k = 1; k <= store.key_count; ++k) {
    std::vector<std::pair<std::string, DataReference>> entries;
    RewindKey(store, k);
    std::string text;
    DataReference reference = 0;
    while (true) {
      NextKey(store, k, reference, text);
      if (!StoreOk) break;
      entries.emplace_back(text, reference);
    }
    c.keys.push_back(entries);
  }
  return c;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineStartup();
    ASSERT_GE(CreatePagePool(0), 8);
    name_ = dir_ / "SAVED";
  }
  void TearDown() override {
    if (store_ != nullptr) CloseStore(store_);
    EngineShutdown();
    ReleasePagePool();
  }
  void Make() {
    KeyTable keys{};
    keys[0] = KeySpec{20, 0};
    keys[1] = KeySpec{5, 1};
    MakeStore(store_, name_, kSection, 2, keys);
    ASSERT_TRUE(StoreOk);
  }
  void Open() {
    OpenStore(store_, name_);
    ASSERT_TRUE(StoreOk) << StoreError;
  }
  void Close() {
    CloseStore(store_);
    ASSERT_TRUE(StoreOk) << StoreError;
  }
  std::string Journal() { return ReadWholeFile(dir_ / "SAVED.DIA"); }
  TempDir dir_;
  std::string name_;
  RecordStore* store_ = nullptr;
};

// The records compared with the layout: a header record of 34 bytes and, for a key of
// length 20 holding 3 items, a page record of 3 x 29 + 14 = 101 bytes.
TEST_F(JournalTest, RecordBytesFollowTheLayout) {
  Make();
  for (int i = 1; i <= 3; ++i) {
    AddKey(*store_, 1, i, Number(i));
    ASSERT_TRUE(StoreOk);
  }
  EnterSaveMode(*store_, name_);
  KeyDescriptor& key = store_->keys[1];
  JournalHeader(*store_, 1, HeaderImageOf(*store_, 1), 7);
  PageBuffer* page = GetPage(*store_, 1, key.root);
  ASSERT_NE(page, nullptr);
  JournalPageBuffer(*store_, *page);
  EXPECT_TRUE(page->journaled);
  // The records are kept back until the next write; then both go in one.
  EXPECT_EQ(Journal().size(), 1u);
  WriteKeptBack();
  std::string j = Journal();
  ASSERT_EQ(j.size(), 1u + 34 + 101);
  auto at = [&](size_t offset) {
    return GetInt32(reinterpret_cast<const unsigned char*>(j.data()) + offset);
  };
  auto word = [&](size_t offset) {
    return GetInt16(reinterpret_cast<const unsigned char*>(j.data()) + offset);
  };
  EXPECT_EQ(j[0], 0);
  EXPECT_EQ(word(1), 1000);               // tag
  EXPECT_EQ(word(3), 1);                  // key number
  EXPECT_EQ(at(5 + 0), -1);               // free head
  EXPECT_EQ(at(5 + 8), 1);                // pages allocated
  EXPECT_EQ(at(5 + 12), SlotLength(20));  // slot length
  EXPECT_EQ(at(5 + 16), 1);               // root
  EXPECT_EQ(at(5 + 22), 3);               // entries
  EXPECT_EQ(at(31), 7);                   // chain value
  const size_t p = 35;
  EXPECT_EQ(word(p), 3);      // item count, the tag
  EXPECT_EQ(j[p + 2], 1);     // key number
  EXPECT_EQ(word(p + 4), 0);  // high word of the leftmost child
  for (int i = 0; i < 3; ++i) {
    size_t item = p + 6 + static_cast<size_t>(i) * 29;
    EXPECT_EQ(at(item), i + 1);  // data reference
    EXPECT_EQ(at(item + 4), 0);  // child
    EXPECT_EQ(j.substr(item + 8, 6), std::string("\x05") + Number(i + 1));
  }
  EXPECT_EQ(at(p + 93), 1);  // page number
  EXPECT_EQ(at(p + 97), 0);  // leftmost child
  store_->save_mode = false;
}

// The replay table: header records restore headers (a chain value other than -2 is
// written back into the section that was the head; -2 frees nothing), a journal without
// an end marker replays to its end and is cut to 1 byte, a first tag 0 refuses the open.
TEST_F(JournalTest, ReplayOfALeftOverJournal) {
  Make();
  int32_t n = 0;
  for (int i = 1; i <= 3; ++i) AddRecord(*store_, &n, Record(i).data());
  DeleteRecord(*store_, 2);
  ASSERT_TRUE(StoreOk);
  Close();
  Open();
  std::string data_before = ReadWholeFile(dir_ / "SAVED.DAT");
  const HeaderImage before = HeaderImageOf(*store_, 0);
  const Contents contents = Read(*store_);
  // A change that took section 2 from the free chain and wrote a record over its link,
  // and a key header change: then the program stops.
  AddRecord(*store_, &n, Record(9).data());
  ASSERT_EQ(n, 2);
  Close();
  {
    std::string journal(1, '\0');
    unsigned char record[kJournalHeaderRecordSize] = {};
    PutInt16(record, kJournalHeaderTag);
    PutInt16(record + 2, 0);
    std::memcpy(record + 4, before.data(), before.size());
    PutInt32(record + 30, -1);  // the head after the section was taken
    journal.append(reinterpret_cast<const char*>(record), sizeof record);
    WriteWholeFile(dir_ / "SAVED.DIA", journal);
  }
  Open();
  EXPECT_EQ(Read(*store_), contents);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "SAVED.DIA"));
  Close();
  // Section 2 holds its free link again: the data file is what it was.
  std::string data_after = ReadWholeFile(dir_ / "SAVED.DAT");
  EXPECT_EQ(data_after.substr(2 * kSection, 4), data_before.substr(2 * kSection, 4));

  // Chain value -2: the header comes back, nothing is freed.
  Open();
  const HeaderImage image = HeaderImageOf(*store_, 0);
  Close();
  {
    std::string journal(1, '\0');
    unsigned char record[kJournalHeaderRecordSize] = {};
    PutInt16(record, kJournalHeaderTag);
    std::memcpy(record + 4, image.data(), image.size());
    PutInt32(record + 30, kNoChainValue);
    journal.append(reinterpret_cast<const char*>(record), sizeof record);
    WriteWholeFile(dir_ / "SAVED.DIA", journal);
  }
  std::string untouched = ReadWholeFile(dir_ / "SAVED.DAT");
  Open();
  Close();
  EXPECT_EQ(ReadWholeFile(dir_ / "SAVED.DAT"), untouched);

  // A first tag 0: the journal cannot be replayed, the store does not open.
  WriteWholeFile(dir_ / "SAVED.DIA", std::string("\0\0\0", 3));
  OpenStore(store_, name_);
  EXPECT_EQ(StoreError, kErrJournalReplay);
  EXPECT_EQ(store_, nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "SAVED.DIA"));
}

// A save-mode change that fails at any of its writes is rolled back: it reports its
// rolled-back number, keeps the failure that caused it, and the store is exactly as before.
TEST_F(JournalTest, AFailedChangeIsRolledBack) {
  Make();
  int32_t n = 0;
  for (int i = 1; i <= 62; ++i) {
    AddRecord(*store_, &n, Record(i).data());
    AddKey(*store_, 1, n, Number(i));
  }
  DeleteRecord(*store_, 5);
  Close();
  struct Change {
    const char* what;
    int16_t rolled_back;
    std::function<void(RecordStore&)> run;
  };
  const Change changes[] = {
      {"add record from the free chain", kErrSaveAddRecord,
       [](RecordStore& s) {
         int32_t r;
         AddRecord(s, &r, Record(99).data());
       }},
      {"delete record", kErrSaveDeleteRecord, [](RecordStore& s) { DeleteRecord(s, 7); }},
      {"add key with a new root", kErrSaveAddKey,
       [](RecordStore& s) { AddKey(s, 1, 63, Number(63)); }},
      {"delete key", kErrSaveDeleteKey, [](RecordStore& s) { DeleteKey(s, 1, 3, Number(3)); }},
  };
  for (const Change& change : changes) {
    for (int fail = 1;; ++fail) {
      SCOPED_TRACE(std::string(change.what) + ", failing write " + std::to_string(fail));
      Open();
      const Contents before = Read(*store_);
      EnterSaveMode(*store_, name_);
      platform::FaultPlatform faults;
      bool failed;
      {
        platform::ScopedOs scoped(faults);
        // Writes of the change itself, not those of the rollback after it.
        faults.FailNth(platform::Op::kWrite, fail, platform::kDosAccessDenied);
        change.run(*store_);
        failed = !StoreOk;
        if (failed) {
          EXPECT_EQ(StoreError, change.rolled_back);
          // What made it fail is kept for the message.
          EXPECT_EQ(RolledBackError, kErrDos);
          EXPECT_EQ(RolledBackDosError, platform::kDosAccessDenied);
        }
      }
      if (failed) {
        EXPECT_EQ(Read(*store_), before);
        std::vector<std::string> problems = CheckStore(*store_);
        EXPECT_TRUE(problems.empty()) << problems.front();
      }
      Close();
      if (!failed) break;
      // Undo nothing: the next round starts from this store as it is (unchanged).
    }
    // The change succeeded at last: undo it for the next change by reopening as is.
  }
}

// Crash atomicity in save mode: the process ends at every write and every force of a
// change in turn (and, a second time, every write not forced to disk is forgotten as a
// machine crash would); the next OpenStore replays what the journal holds, and the store
// is exactly as before or as after the change, and sound.
TEST_F(JournalTest, AChangeCutAtAnyPointLeavesTheStoreBeforeOrAfterIt) {
  // The base store: 62 records with their keys under key 1 (one full root page), key 2
  // a tree of 63 entries (root and two leaves of 31), record 5 deleted (the free chain).
  Make();
  int32_t n = 0;
  for (int i = 1; i <= 63; ++i) {
    if (i <= 62) {
      AddRecord(*store_, &n, Record(i).data());
      AddKey(*store_, 1, n, Number(i));
    }
    AddKey(*store_, 2, i, Number(1000 + i).substr(0, 5));
  }
  DeleteRecord(*store_, 5);
  ASSERT_TRUE(StoreOk);
  Close();
  std::string base_data = ReadWholeFile(dir_ / "SAVED.DAT");
  std::string base_index = ReadWholeFile(dir_ / "SAVED.IX");
  const std::string first_data = base_data;
  const std::string first_index = base_index;
  auto restore = [&] {
    WriteWholeFile(dir_ / "SAVED.DAT", base_data);
    WriteWholeFile(dir_ / "SAVED.IX", base_index);
    std::filesystem::remove(dir_ / "SAVED.DIA");
  };
  struct Change {
    const char* what;
    std::function<bool(RecordStore&)> run;
    bool empty_free_chain = false;  // the change starts from a store without free sections
  };
  const Change changes[] = {
      {"add record from the free chain",
       [](RecordStore& s) {
         int32_t r;
         AddRecord(s, &r, Record(99).data());
         return StoreOk;
       }},
      {"add record appended",
       [](RecordStore& s) {
         int32_t r;
         AddRecord(s, &r, Record(98).data());
         return StoreOk;
       },
       true},
      {"delete record",
       [](RecordStore& s) {
         DeleteRecord(s, 7);
         return StoreOk;
       }},
      {"add key: split and new root",
       [](RecordStore& s) {
         AddKey(s, 1, 63, Number(63));
         return StoreOk;
       }},
      {"delete key: merge and root collapse",
       [](RecordStore& s) {
         DeleteKey(s, 2, 3, Number(1003));
         return StoreOk;
       }},
  };
  int cuts = 0;
  for (const Change& change : changes) {
    base_data = first_data;
    base_index = first_index;
    if (change.empty_free_chain) {
      restore();
      Open();
      int32_t r;
      AddRecord(*store_, &r, Record(5).data());
      Close();
      base_data = ReadWholeFile(dir_ / "SAVED.DAT");
      base_index = ReadWholeFile(dir_ / "SAVED.IX");
    }
    // Before and after, the second from one run without a cut.
    restore();
    Open();
    const Contents before = Read(*store_);
    EnterSaveMode(*store_, name_);
    ASSERT_TRUE(change.run(*store_)) << change.what << ": " << StoreError;
    const Contents after = Read(*store_);
    Close();
    ASSERT_NE(before, after);
    for (bool machine_crash : {false, true}) {
      for (platform::Op op : {platform::Op::kWrite, platform::Op::kForce}) {
        for (int at = 1;; ++at) {
          SCOPED_TRACE(std::string(change.what) + (machine_crash ? ", machine crash" : "") +
                       (op == platform::Op::kWrite ? " at write " : " at force ") +
                       std::to_string(at));
          restore();
          ChildProcess child([&] {
            RecordStore* mine = nullptr;
            OpenStore(mine, name_);
            if (!StoreOk) return 2;
            EnterSaveMode(*mine, name_);
            platform::FaultPlatform faults;
            platform::ScopedOs scoped(faults);
            if (machine_crash) {
              faults.RecordForCrash(true);
              faults.CrashAt(op, at, 86);
            } else {
              faults.ExitAt(op, at, 86);
            }
            return change.run(*mine) ? 0 : 3;
          });
          int code = child.Wait();
          ASSERT_TRUE(code == 0 || code == 86) << code;
          // Every other cut is recovered by a shared open in save mode instead.
          if (at % 2 == 0) {
            OpenSharedStoreSaved(store_, name_);
            ASSERT_TRUE(StoreOk) << StoreError;
          } else {
            Open();
          }
          const Contents found = Read(*store_);
          if (code == 0) {
            EXPECT_EQ(found, after);
          } else {
            EXPECT_TRUE(found == before || found == after);
          }
          std::vector<std::string> problems = CheckStore(*store_);
          EXPECT_TRUE(problems.empty()) << problems.front();
          if (store_->shared != nullptr) {
            CloseSharedStore(store_);
            ASSERT_TRUE(StoreOk) << StoreError;
          } else {
            Close();
          }
          if (HasFailure()) return;
          if (code == 0) break;
          ++cuts;
        }
      }
    }
  }
  EXPECT_GT(cuts, 50);
}

// The write-ahead rule, read from the platform's log of writes and forces: with a pool of
// 8 buffers pages are written back in the middle of key changes, and no page whose
// before-image is in the journal reaches the index file before the journal was forced.
TEST_F(JournalTest, NoJournaledPageReachesTheIndexBeforeTheJournalIsForced) {
  ReleasePagePool();
  ASSERT_EQ(CreatePagePool(static_cast<int32_t>(platform::HeapFree() - 8 * 2456)), 8);
  KeyTable keys{};
  keys[0] = KeySpec{30, 0};
  MakeStore(store_, name_, kSection, 1, keys);
  ASSERT_TRUE(StoreOk);
  Close();
  platform::FaultPlatform faults;
  int32_t section = 0;
  {
    // The files are opened through the platform that logs, which so knows their names.
    platform::ScopedOs scoped(faults);
    Open();
    EnterSaveMode(*store_, name_);
    section = store_->index_section_length;
    faults.LogFileCalls(true);
    std::mt19937 random(3);
    std::vector<int> added;
    for (int i = 0; i < 600; ++i) {
      int value = static_cast<int>(random() % 100000);
      AddKey(*store_, 1, value, Number(value));
      if (StoreOk) added.push_back(value);
    }
    for (size_t i = 0; i < added.size(); i += 2) {
      DeleteKey(*store_, 1, added[i], Number(added[i]));
      ASSERT_TRUE(StoreOk);
    }
  }
  std::set<int32_t> unforced;  // pages journaled since the journal was last forced
  int page_writes = 0;
  for (const auto& call : faults.FileCalls()) {
    bool journal = call.path.ends_with(".DIA");
    bool index = call.path.ends_with(".IX");
    if (call.op == platform::Op::kForce) {
      if (journal) unforced.clear();
      continue;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(call.bytes.data());
    if (journal && call.bytes.size() >= 14) {
      int tag = GetInt16(bytes);
      if (tag >= 1 && tag <= 62) unforced.insert(GetInt32(bytes + 6 + tag * 39));
    }
    if (index && call.position > 0 && call.position % section == 0 && call.bytes.size() >= 6 &&
        (call.bytes.size() - 6) % 39 == 0) {
      ++page_writes;
      int32_t page = static_cast<int32_t>(call.position / section);
      EXPECT_EQ(unforced.count(page), 0u) << "page " << page << " written before the journal";
    }
  }
  EXPECT_GT(page_writes, 100);
  std::vector<std::string> problems = CheckStore(*store_);
  EXPECT_TRUE(problems.empty()) << problems.front();
  store_->save_mode = true;
}

}  // namespace
}  // namespace dorvik
