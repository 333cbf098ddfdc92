// Several stations on one store at once: real processes, each a station of network kind
// 2 with its own number from the host registry, contending for the dialog file's real
// byte-range locks.
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/data/data_file.h"
#include "engine/format/dia_format.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "engine/shared/drivers.h"
#include "engine/shared/network.h"
#include "engine/shared/shared_store.h"
#include "engine/shared/startup.h"
#include "engine/store/store_check.h"
#include "gtest/gtest.h"
#include "platform/fault_platform.h"
#include "platform/test_support.h"

namespace dorvik {
namespace {

using testing_support::ChildProcess;
using testing_support::TempDir;

constexpr int32_t kSection = 64;
constexpr int kMostWriters = 8;

// What the stations tell the test, in memory shared across fork.
struct Board {
  std::atomic<int32_t> committed[kMostWriters];  // adds whose unlock went through
  std::atomic<int32_t> retries;                  // class-2 failures and refused unlocks
  std::atomic<int32_t> walks;
  std::atomic<int32_t> stations[kMostWriters + 4];
  char problem[512];
  std::atomic<int32_t> has_problem;
};

Board* NewBoard() {
  void* memory =
      ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  return new (memory) Board{};
}

void Report(Board* board, const std::string& text) {
  if (board->has_problem.exchange(1) == 0) {
    std::snprintf(board->problem, sizeof board->problem, "%s", text.c_str());
  }
}

std::string Key1(int writer, int seq) {
  char text[16];
  std::snprintf(text, sizeof text, "%c%07d", 'A' + writer, seq);
  return text;
}
std::string Key2(int seq) {
  char text[8];
  std::snprintf(text, sizeof text, "%04d", seq % 10);
  return text;
}

KeyTable Keys() {
  KeyTable keys{};
  keys[0] = KeySpec{8, 0};
  keys[1] = KeySpec{4, 1};
  return keys;
}

using Clock = std::chrono::steady_clock;

void Pause() {
  ::usleep(200);
}

// How a station process joins the network: kind 2 through the host registry, or kind 3
// or 6 on a machine of its own (a UTS namespace with host_names[slot] as its name).
struct Join {
  uint8_t kind = 2;
  std::string registry;
  std::vector<std::string> host_names;
};

bool BecomeStation(const Join& join, Board* board, int slot) {
  if (join.kind == 2) {
    ::unsetenv(kStationVariable);
    ::setenv(kStationRegistryVariable, join.registry.c_str(), 1);
  } else {
    const std::string& host = join.host_names[static_cast<size_t>(slot)];
    if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(host.data(), host.size()) != 0) {
      Report(board, "no host name of its own");
      return false;
    }
  }
  SetNetworkKind(join.kind);
  SelectNetwork(true);
  if (!StoreOk) {
    Report(board, "SelectNetwork: " + std::to_string(StoreError));
    return false;
  }
  board->stations[slot] = StationNumber();
  return true;
}

// Retries op while it fails with a class-2 error; false on any other failure.
bool Retry(Board* board, const char* what, const std::function<void()>& op) {
  for (;;) {
    op();
    if (StoreOk) return true;
    if (StoreErrorClass() != 2) {
      Report(board, std::string(what) + ": " + std::to_string(StoreError));
      return false;
    }
    ++board->retries;
    Pause();
  }
}

RecordStore* OpenAsStation(const std::string& name, bool saved, Board* board) {
  RecordStore* store = nullptr;
  bool ok = Retry(board, "open", [&] {
    if (saved) {
      OpenSharedStoreSaved(store, name);
    } else {
      OpenSharedStore(store, name);
    }
  });
  return ok ? store : nullptr;
}

// A writer: lock, add a record with its two keys, unlock, until the deadline. An unlock
// whose publication is refused (a reader holds its flag set) keeps the lock and is tried
// again.
int Writer(const std::string& name, const Join& join, int writer, bool saved, Board* board,
           Clock::time_point deadline,
           const std::function<void(RecordStore&, int)>& before_add = {}) {
  if (!BecomeStation(join, board, writer)) return 10;
  RecordStore* store = OpenAsStation(name, saved, board);
  if (store == nullptr) return 11;
  for (int seq = 1; Clock::now() < deadline; ++seq) {
    if (!Retry(board, "lock", [&] { LockStore(*store); })) return 12;
    if (before_add) before_add(*store, seq);
    std::string record(kSection, '\0');
    std::string key = Key1(writer, seq);
    record.replace(4, key.size(), key);
    int32_t n = 0;
    SharedAddRecord(*store, &n, record.data());
    if (StoreOk) SharedAddKey(*store, 1, n, key);
    if (StoreOk) SharedAddKey(*store, 2, n, Key2(seq));
    if (!StoreOk) {
      Report(board, key + ": add " + std::to_string(StoreError));
      return 13;
    }
    for (;;) {
      UnlockStore(*store);
      if (StoreOk) break;
      if (StoreErrorClass() != 2 && StoreError != kErrDos) {
        Report(board, key + ": unlock " + std::to_string(StoreError));
        return 14;
      }
      ++board->retries;
      Pause();
    }
    board->committed[writer] = seq;
  }
  CloseSharedStore(store);
  return StoreOk ? 0 : 15;
}

// A reader: read-lock, walk key 1 from its start, check that the walk is sorted and holds
// every add committed before the lock was taken, unlock; until the deadline.
int Reader(const std::string& name, const Join& join, int slot, int writers, Board* board,
           Clock::time_point deadline) {
  if (!BecomeStation(join, board, slot)) return 20;
  RecordStore* store = OpenAsStation(name, false, board);
  if (store == nullptr) return 21;
  // Every reader walks at least once: on a busy machine the writers may hold the store
  // until the deadline, and they stop there.
  int walks = 0;
  const Clock::time_point last_chance = deadline + std::chrono::seconds(30);
  while (Clock::now() < deadline || (walks == 0 && Clock::now() < last_chance)) {
    std::vector<int32_t> before(static_cast<size_t>(writers));
    for (int w = 0; w < writers; ++w) before[static_cast<size_t>(w)] = board->committed[w];
    if (!Retry(board, "read lock", [&] { ReadLockStore(*store); })) return 22;
    RewindKey(*store, 1);
    std::set<std::string> seen;
    std::string previous;
    for (;;) {
      DataReference reference = 0;
      std::string key;
      SharedNextKey(*store, 1, reference, key);
      if (!StoreOk) {
        if (StoreError == kErrNoFurtherKey) break;
        Report(board, "walk: " + std::to_string(StoreError));
        return 23;
      }
      if (!previous.empty() && key <= previous) {
        Report(board, "walk not sorted: " + previous + " then " + key);
        return 24;
      }
      previous = key;
      seen.insert(key);
    }
    for (int w = 0; w < writers; ++w) {
      for (int seq = 1; seq <= before[static_cast<size_t>(w)]; ++seq) {
        if (seen.count(Key1(w, seq)) == 0) {
          Report(board, "walk misses committed " + Key1(w, seq));
          return 25;
        }
      }
    }
    ++board->walks;
    ++walks;
    UnlockStore(*store);
    if (!StoreOk) {
      Report(board, "reader unlock: " + std::to_string(StoreError));
      return 26;
    }
    Pause();
  }
  CloseSharedStore(store);
  return StoreOk ? 0 : 27;
}

class StationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board_ = NewBoard();
    ASSERT_NE(board_, nullptr);
    EngineStartup();
    ASSERT_GE(CreatePagePool(0), 8);
    name_ = dir_ / "CONTACTS";
    registry_ = dir_ / "STATIONS";
    RecordStore* made = nullptr;
    MakeSharedStore(made, name_, kSection, 2, Keys());
    ASSERT_TRUE(StoreOk) << StoreError;
    CloseSharedStore(made);
    ASSERT_TRUE(StoreOk);
  }
  void TearDown() override {
    platform::SetOs(nullptr);
    EngineShutdown();
    ReleasePagePool();
    ::munmap(board_, sizeof(Board));
  }

  // Starts each station, waits for all, and reports their exit codes in order.
  static std::vector<int> RunAll(const std::vector<std::function<int()>>& bodies) {
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const auto& body : bodies) children.push_back(std::make_unique<ChildProcess>(body));
    std::vector<int> codes(children.size());
    // Each child inherited the pipes of the ones started before it: the last ends first.
    for (size_t i = children.size(); i-- > 0;) codes[i] = children[i]->Wait();
    return codes;
  }

  // The final store, as a station of its own: every committed add once, nothing else, a
  // clean check, and a walk of key 1 that reaches every record.
  void CheckFinalStore(int writers) {
    InstallLockDriver(PlatformLockDriver(), 50, 50, 2);
    RecordStore* store = nullptr;
    OpenSharedStore(store, name_);
    ASSERT_TRUE(StoreOk) << StoreError;
    ReadLockStore(*store);
    ASSERT_TRUE(StoreOk) << StoreError;
    int32_t total = 0;
    for (int w = 0; w < writers; ++w) total += board_->committed[w];
    EXPECT_GT(total, 0);
    RecordProperty("adds", total);
    RecordProperty("walks", board_->walks.load());
    RecordProperty("retries", board_->retries.load());
    EXPECT_EQ(UsedRecordCount(*store), total);
    EXPECT_EQ(SharedUsedKeys(*store, 1), total);
    EXPECT_EQ(SharedUsedKeys(*store, 2), total);
    std::vector<std::string> problems = CheckStore(*store);
    EXPECT_TRUE(problems.empty()) << problems.front();
    std::set<std::string> walked;
    RewindKey(*store, 1);
    for (;;) {
      DataReference reference = 0;
      std::string key;
      SharedNextKey(*store, 1, reference, key);
      if (!StoreOk) break;
      std::string record(kSection, '\0');
      SharedGetRecord(*store, reference, record.data());
      ASSERT_TRUE(StoreOk) << StoreError;
      EXPECT_EQ(record.substr(4, 8), key);
      walked.insert(key);
    }
    EXPECT_EQ(StoreError, kErrNoFurtherKey);
    std::set<std::string> expected;
    for (int w = 0; w < writers; ++w) {
      for (int seq = 1; seq <= board_->committed[w]; ++seq) expected.insert(Key1(w, seq));
    }
    EXPECT_EQ(walked, expected);
    UnlockStore(*store);
    CloseSharedStore(store);
    EXPECT_TRUE(StoreOk);
    LeaveNetwork();
  }

  void RunWritersAndReaders(const Join& join, bool saved, bool victim);

  TempDir dir_;
  std::string name_;
  std::string registry_;
  Board* board_ = nullptr;
};

constexpr auto kRunTime = std::chrono::milliseconds(2500);

// Four writers and two readers, each a program of its own, on one store for a few
// seconds; the final store holds every add once and checks clean. With a victim, writer
// 0 is killed (SIGKILL) while write-locked, inside its third add.
void StationsTest::RunWritersAndReaders(const Join& join, bool saved, bool victim) {
  Clock::time_point deadline = Clock::now() + kRunTime;
  std::vector<std::function<int()>> bodies;
  for (int w = 0; w < 4; ++w) {
    std::function<void(RecordStore&, int)> before_add;
    if (victim && w == 0) {
      before_add = [](RecordStore&, int seq) {
        if (seq != 3) return;
        // Killed inside the add: after its before-images reached the journal and the
        // record its data file.
        static platform::FaultPlatform faults;
        platform::SetOs(&faults);
        faults.SignalAt(platform::Op::kWrite, 3, SIGKILL);
      };
    }
    // The victim goes on past the deadline until it is killed, however few locks it got.
    Clock::time_point until = before_add ? Clock::time_point::max() : deadline;
    bodies.push_back(
        [=, this] { return Writer(name_, join, w, saved, board_, until, before_add); });
  }
  for (int r = 0; r < 2; ++r) {
    bodies.push_back([=, this] { return Reader(name_, join, 4 + r, 4, board_, deadline); });
  }
  std::vector<int> codes = RunAll(bodies);
  std::vector<int> expected(6, 0);
  if (victim) expected[0] = -1;
  EXPECT_EQ(codes, expected) << board_->problem;
  if (victim) {
    EXPECT_EQ(board_->committed[0], 2);
  }
  // Every program its own station; a killed victim's number is free again once it is
  // dead, and a program that starts late (on a loaded machine) may be given it.
  std::set<int> stations;
  for (int s = victim ? 1 : 0; s < 6; ++s) stations.insert(board_->stations[s]);
  EXPECT_EQ(stations.size(), victim ? 5u : 6u);
  EXPECT_GT(board_->walks, 0);
  CheckFinalStore(4);
}

// Two writers that lock again as soon as they unlock take turns: the one that was refused
// waits for its turn, and the other steps back for it. Without turns the first writer
// keeps the lock, and the other finds it free only by chance in the moment between two
// of its changes.
TEST_F(StationsTest, WritersThatLockAgainAtOnceTakeTurns) {
  Clock::time_point deadline = Clock::now() + kRunTime;
  const Join join{2, registry_, {}};
  std::vector<int> codes = RunAll({
      [=, this] { return Writer(name_, join, 0, false, board_, deadline); },
      [=, this] { return Writer(name_, join, 1, false, board_, deadline); },
  });
  EXPECT_EQ(codes, std::vector<int>(2, 0)) << board_->problem;
  const int32_t first = board_->committed[0];
  const int32_t second = board_->committed[1];
  RecordProperty("first", first);
  RecordProperty("second", second);
  EXPECT_GE(std::min(first, second) * 3, std::max(first, second))
      << first << " and " << second << " adds";
  CheckFinalStore(2);
}

TEST_F(StationsTest, WritersAndReadersOnOneStore) {
  RunWritersAndReaders(Join{2, registry_, {}}, false, false);
}

// Save mode: a writer killed inside a change leaves its journal in the dialog file; the
// next station to synchronise or open rolls it back and tells every station to reload.
TEST_F(StationsTest, AWriterKilledInsideAChangeInSaveMode) {
  RunWritersAndReaders(Join{2, registry_, {}}, true, true);
}

// Kinds 3 and 6 across machines: each station a host of its own (a UTS namespace with its
// own host name), its number derived from the name.
bool HostNamesOfTheirOwn() {
  ChildProcess probe([] { return ::unshare(CLONE_NEWUTS) == 0 ? 0 : 1; });
  return probe.Wait() == 0;
}

TEST_F(StationsTest, StationsOnMachinesOfTheirOwnByNameSum) {
  if (!HostNamesOfTheirOwn()) {
    GTEST_SKIP() << "unshare(CLONE_NEWUTS) refused (needs root): no host names of their own";
  }
  // (length + code) % 50 + 1: 49, 50, 1, 2, 3, 4.
  RunWritersAndReaders(Join{3, {}, {"a", "b", "c", "d", "e", "f"}}, false, false);
  EXPECT_EQ(board_->stations[0], 49);
  EXPECT_EQ(board_->stations[2], 1);
}

TEST_F(StationsTest, StationsOnMachinesOfTheirOwnByNameDigits) {
  if (!HostNamesOfTheirOwn()) {
    GTEST_SKIP() << "unshare(CLONE_NEWUTS) refused (needs root): no host names of their own";
  }
  RunWritersAndReaders(Join{6, {}, {"ws01", "ws02", "ws03", "ws04", "ws05", "ws06"}}, false, false);
  EXPECT_EQ(board_->stations[0], 2);
  EXPECT_EQ(board_->stations[5], 7);
}

// The locks between a writer and a reader in two programs: a writer's publication is
// refused while another program holds a flag set, and goes through once it lets go; a
// station cannot write-lock while another holds its read lock, nor read-lock while
// another holds the write lock.
TEST_F(StationsTest, ReadersAndWritersExcludeEachOther) {
  InstallLockDriver(PlatformLockDriver(), 1, 50, 2);
  RecordStore* store = nullptr;
  OpenSharedStore(store, name_);
  ASSERT_TRUE(StoreOk) << StoreError;
  {
    // Station 7 read-locked in another program.
    ChildProcess reader([&] {
      InstallLockDriver(PlatformLockDriver(), 7, 50, 2);
      RecordStore* mine = nullptr;
      OpenSharedStore(mine, name_);
      if (!StoreOk) return 1;
      ReadLockStore(*mine);
      return StoreOk ? 0 : 2;
    });
    reader.WaitReady();
    LockStore(*store);
    EXPECT_EQ(StoreError, kErrLocked);
    EXPECT_EQ(StoreErrorClass(), 2);
    EXPECT_FALSE(IsWriteLocked(*store));
    // From a read lock as well; the read lock stays.
    ReadLockStore(*store);
    ASSERT_TRUE(StoreOk) << StoreError;
    LockStore(*store);
    EXPECT_EQ(StoreError, kErrLocked);
    EXPECT_TRUE(IsReadLocked(*store));
    EXPECT_FALSE(IsWriteLocked(*store));
    UnlockStore(*store);
    ASSERT_TRUE(StoreOk) << StoreError;
    EXPECT_EQ(reader.Wait(), 0);
  }
  LockStore(*store);
  ASSERT_TRUE(StoreOk) << StoreError;
  int32_t n = 0;
  std::string record(kSection, '\0');
  SharedAddRecord(*store, &n, record.data());
  SharedAddKey(*store, 1, n, Key1(0, 1));
  SharedAddKey(*store, 2, n, Key2(1));
  ASSERT_TRUE(StoreOk);
  {
    // Another station of another program, read-locked while this one holds the write
    // lock, is refused.
    ChildProcess reader([&] {
      InstallLockDriver(PlatformLockDriver(), 7, 50, 2);
      RecordStore* mine = nullptr;
      OpenSharedStore(mine, name_);
      return StoreOk ? 1 : StoreError == kErrSharedOpen ? 0 : 2;  // the gate is held
    });
    EXPECT_EQ(reader.Wait(), 0);
  }
  {
    // A program that holds station 9's flag set (bypassing the gate) stops publication.
    ChildProcess holder([&] {
      platform::Handle handle = platform::kNoHandle;
      if (platform::Os().Open(dir_ / "CONTACTS.DIA", platform::ShareMode::kDenyNone, &handle) !=
          platform::kDosOk) {
        return 1;
      }
      return platform::Os().LockRegion(handle, FlagSetOffset(9, 1), 1) == platform::kDosOk ? 0 : 2;
    });
    holder.WaitReady();
    std::string dialog = testing_support::ReadWholeFile(dir_ / "CONTACTS.DIA");
    UnlockStore(*store);
    EXPECT_EQ(StoreError, kErrLocked);  // a conflict of the moment: tried again
    EXPECT_EQ(StoreErrorClass(), 2);
    EXPECT_TRUE(IsWriteLocked(*store));  // a failed unlock keeps the locks
    EXPECT_EQ(holder.Wait(), 0);
  }
  UnlockStore(*store);
  ASSERT_TRUE(StoreOk) << StoreError;
  EXPECT_FALSE(IsWriteLocked(*store));
  std::string dialog = testing_support::ReadWholeFile(dir_ / "CONTACTS.DIA");
  ASSERT_EQ(dialog.size(), 54u);
  // Told what changed: the data file, both keys and that anything changed.
  EXPECT_EQ(static_cast<unsigned char>(dialog[3 + 9]) & 0x0F, 0x0F);
  EXPECT_EQ(static_cast<unsigned char>(dialog[3 + 1]), 0x00);  // its own set cleared
  CloseSharedStore(store);
  EXPECT_TRUE(StoreOk);
  LeaveNetwork();
}

}  // namespace
}  // namespace dorvik
