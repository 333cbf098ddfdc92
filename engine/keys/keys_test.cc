#include "engine/keys/keys.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/pager/page_pool.h"
#include "engine/shared/startup.h"
#include "engine/store/store.h"
#include "engine/store/store_check.h"
#include "gtest/gtest.h"
#include "platform/fault_platform.h"
#include "platform/heap.h"
#include "platform/test_support.h"

namespace dorvik {
namespace {

using testing_support::TempDir;

std::string Number(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%05d", value);
  return text;
}

class KeyTest : public ::testing::Test {
 protected:
  void SetUp() override { EngineStartup(); }
  void TearDown() override {
    if (store_ != nullptr) CloseStore(store_);
    EngineShutdown();
    ReleasePagePool();
  }
  // A store with the given keys (length, duplicates) and a pool of `buffers` buffers.
  void Make(std::vector<KeySpec> specs, int buffers = 0) {
    if (buffers > 0) {
      ASSERT_EQ(CreatePagePool(static_cast<int32_t>(platform::HeapFree() - buffers * 2456)),
                buffers);
    } else {
      ASSERT_GE(CreatePagePool(0), 8);
    }
    KeyTable keys{};
    for (size_t i = 0; i < specs.size(); ++i) keys[i] = specs[i];
    MakeStore(store_, dir_ / "KEYS", 64, static_cast<int16_t>(specs.size()), keys);
    ASSERT_TRUE(StoreOk) << StoreError;
  }
  void Add(int key, const std::string& text, DataReference reference = 1) {
    AddKey(*store_, key, reference, text);
    ASSERT_TRUE(StoreOk) << "adding " << text << ": " << StoreError;
  }
  void Delete(int key, const std::string& text, DataReference reference = 1) {
    DeleteKey(*store_, key, reference, text);
    ASSERT_TRUE(StoreOk) << "deleting " << text << ": " << StoreError;
  }
  // All entries of a key, walked from the start with NextKey.
  std::vector<std::pair<std::string, DataReference>> Walk(int key) {
    std::vector<std::pair<std::string, DataReference>> entries;
    // Stand before the first entry. (Resuming from an empty key would pass over an empty
    // entry of a key without duplicates, which equals that search.)
    std::string text;
    DataReference reference = 0;
    RewindKey(*store_, key);
    while (true) {
      NextKey(*store_, key, reference, text);
      if (!StoreOk) break;
      entries.emplace_back(text, reference);
      text = entries.back().first;
    }
    EXPECT_EQ(StoreError, kErrNoFurtherKey);
    return entries;
  }
  void ExpectSound() {
    std::vector<std::string> problems = CheckStore(*store_);
    EXPECT_TRUE(problems.empty()) << problems.front();
  }
  PageImage Page(int key, int32_t page) {
    PageBuffer* buffer = GetPage(*store_, key, page);
    EXPECT_NE(buffer, nullptr);
    return buffer->Page();
  }
  // Item counts of the root's children.
  std::vector<int> LeafCounts(int key) {
    PageImage root = Page(key, store_->keys[key].root);
    std::vector<int32_t> children;
    for (int i = 0; i <= root.Count(); ++i) children.push_back(root.ChildAt(i));
    std::vector<int> counts;
    for (int32_t child : children) counts.push_back(Page(key, child).Count());
    return counts;
  }
  // Values of key 1 (numbers) between the root's separators around child x.
  std::pair<int, int> ChildRange(int x) {
    PageImage root = Page(1, store_->keys[1].root);
    auto value = [&](int i) {
      const unsigned char* k = root.Key(i);
      return std::stoi(std::string(reinterpret_cast<const char*>(k + 1), k[0]));
    };
    int low = x == 0 ? 0 : value(x);
    int high = x == root.Count() ? 99999 : value(x + 1);
    return {low, high};
  }
  // Adds count fresh numbers to key 1 that fall below child x of the root.
  void FillChild(int x, int count) {
    auto [low, high] = ChildRange(x);
    for (int v = low + 1; count > 0 && v < high; ++v) {
      if (used_.insert(v).second) {
        Add(1, Number(v), v);
        --count;
      }
    }
    ASSERT_EQ(count, 0);
  }
  void AddAscending(int from, int to, int step) {
    for (int v = from; v <= to; v += step) {
      used_.insert(v);
      Add(1, Number(v), v);
    }
  }

  TempDir dir_;
  RecordStore* store_ = nullptr;
  std::set<int> used_;
};

TEST(CompareKeysTest, Order) {
  auto compare = [](const std::string& a, const std::string& b, int ra, int rb, bool dup) {
    return CompareKeys(reinterpret_cast<const unsigned char*>(a.data()), static_cast<int>(a.size()),
                       reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()),
                       ra, rb, dup);
  };
  EXPECT_EQ(compare("AB", "ABC", 9, 1, true), -1);
  EXPECT_EQ(compare("ABC", "AB", 1, 9, false), 1);
  EXPECT_EQ(compare("A\xE1", "A\x7A", 1, 1, false), 1);  // unsigned bytes
  EXPECT_EQ(compare("SMITH", "SMITH", 3, 12, true), -1);
  EXPECT_EQ(compare("SMITH", "SMITH", 12, 7, true), 1);
  EXPECT_EQ(compare("SMITH", "SMITH", 3, 12, false), 0);
  EXPECT_EQ(compare("", "", 0, 0, true), 0);
  EXPECT_EQ(compare("", "A", 5, 0, true), -1);
}

TEST_F(KeyTest, FirstEntryMakesTheRootAndTheSixtyThirdSplitsIt) {
  Make({{5, 0}});
  Add(1, Number(100), 100);
  EXPECT_EQ(store_->keys[1].root, 1);
  EXPECT_EQ(Page(1, 1).Count(), 1);
  EXPECT_EQ(UsedKeys(*store_, 1), 1);
  AddAscending(200, 6200, 100);
  EXPECT_EQ(store_->keys[1].allocated, 1);
  EXPECT_EQ(Page(1, 1).Count(), 62);
  Add(1, Number(6300), 6300);
  EXPECT_EQ(store_->keys[1].allocated, 3);
  PageImage root = Page(1, store_->keys[1].root);
  ASSERT_EQ(root.Count(), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(root.Key(1) + 1), 5), Number(3200));
  EXPECT_EQ(LeafCounts(1), (std::vector<int>{31, 31}));
  EXPECT_EQ(UsedKeys(*store_, 1), 63);
  ExpectSound();
}

TEST_F(KeyTest, FullLeafRotatesIntoItsRightNeighbour) {
  Make({{5, 0}});
  AddAscending(100, 6300, 100);
  FillChild(0, 31);
  EXPECT_EQ(LeafCounts(1), (std::vector<int>{62, 31}));
  std::pair<int, int> before = ChildRange(1);
  FillChild(0, 1);
  EXPECT_EQ(store_->keys[1].allocated, 3);  // no new page
  EXPECT_EQ(LeafCounts(1), (std::vector<int>{47, 47}));
  EXPECT_NE(ChildRange(1), before);  // the separator changed
  ExpectSound();
}

TEST_F(KeyTest, RotationSharesOutTheItemsOfBothPages) {
  Make({{5, 0}});
  AddAscending(100, 6300, 100);
  FillChild(1, 1);   // 31, 32
  FillChild(0, 31);  // 62, 32
  FillChild(0, 1);   // nc = 32: the full page keeps 48, the neighbour gets 47
  EXPECT_EQ(LeafCounts(1), (std::vector<int>{48, 47}));
  FillChild(1, 14);  // 48, 61
  FillChild(0, 14);  // 62, 61
  FillChild(0, 1);   // nc = 61: both end full
  EXPECT_EQ(LeafCounts(1), (std::vector<int>{62, 62}));
  EXPECT_EQ(store_->keys[1].allocated, 3);
  ExpectSound();
}

TEST_F(KeyTest, DamagedTreesEndInAnErrorNeverInAHangOrACrash) {
  // Root 3 over leaves 1 and 2 of a key of length 5 (items of 14 bytes on disk).
  struct Damage {
    const char* what;
    int32_t page;
    int offset;
    int bytes;
    int32_t value;
  };
  const Damage damages[] = {
      {"a root whose leftmost child is itself", 3, 2, 4, 3},
      {"a child past the pages of the key", 3, 2, 4, 99},
      {"an item count of 63", 1, 0, 2, 63},
      {"an item count of 0", 1, 0, 2, 0},
      {"a key length of 9 for a key of length 5", 1, 6 + 8, 1, 9},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    TempDir dir;
    {
      KeyTable keys{};
      keys[0] = KeySpec{5, 0};
      ASSERT_GE(CreatePagePool(0), 8);
      MakeStore(store_, dir / "KEYS", 64, 1, keys);
      ASSERT_TRUE(StoreOk);
      for (int v = 100; v <= 6300; v += 100) Add(1, Number(v), v);
      ASSERT_EQ(store_->keys[1].root, 3);
      CloseStore(store_);
      ASSERT_TRUE(StoreOk);
    }
    std::string index = testing_support::ReadWholeFile(dir / "KEYS.IX");
    size_t at =
        static_cast<size_t>(damage.page) * SlotLength(5) + static_cast<size_t>(damage.offset);
    for (int i = 0; i < damage.bytes; ++i) {
      index[at + static_cast<size_t>(i)] = static_cast<char>((damage.value >> (8 * i)) & 0xFF);
    }
    testing_support::WriteWholeFile(dir / "KEYS.IX", index);
    auto reopen = [&] {
      ReleasePagePool();
      ASSERT_GE(CreatePagePool(0), 8);
      OpenStore(store_, dir / "KEYS");
      ASSERT_TRUE(StoreOk) << StoreError;
      EnableKeyResume(*store_, 1);
    };
    reopen();
    std::string text;
    DataReference reference = 0;
    for (int i = 0; i < 100 && StoreOk; ++i) NextKey(*store_, 1, reference, text);
    EXPECT_EQ(StoreError, kErrDamagedStore);
    AddKey(*store_, 1, 1, Number(1));
    EXPECT_EQ(StoreError, kErrDamagedStore);
    DeleteKey(*store_, 1, 100, Number(100));
    EXPECT_EQ(StoreError, kErrDamagedStore);
    EXPECT_FALSE(CheckStore(*store_).empty());
    CloseStore(store_);
    // The damage found keeps the store marked for a rebuild.
    OpenStore(store_, dir / "KEYS");
    EXPECT_EQ(StoreError, kErrNotClosedProperly);
    store_ = nullptr;
    ReleasePagePool();
  }
}

TEST_F(KeyTest, FullRightmostLeafRotatesLeft) {
  Make({{5, 0}});
  AddAscending(100, 6300, 100);
  FillChild(1, 31);
  EXPECT_EQ(LeafCounts(1), (std::vector<int>{31, 62}));
  FillChild(1, 1);
  EXPECT_EQ(store_->keys[1].allocated, 3);
  EXPECT_EQ(LeafCounts(1), (std::vector<int>{47, 47}));
  ExpectSound();
}

TEST_F(KeyTest, FullLeafWhoseChosenNeighbourIsFullSplits) {
  Make({{5, 0}});
  AddAscending(100, 6300, 100);
  FillChild(0, 31);
  FillChild(1, 31);
  EXPECT_EQ(LeafCounts(1), (std::vector<int>{62, 62}));
  FillChild(0, 1);  // the right neighbour is full: split
  EXPECT_EQ(store_->keys[1].allocated, 4);
  EXPECT_EQ(LeafCounts(1), (std::vector<int>{31, 31, 62}));
  // The middle leaf, full, chooses its right neighbour, which is full, though the left
  // one has room.
  FillChild(1, 31);
  EXPECT_EQ(LeafCounts(1), (std::vector<int>{31, 62, 62}));
  FillChild(1, 1);
  EXPECT_EQ(store_->keys[1].allocated, 5);
  EXPECT_EQ(LeafCounts(1), (std::vector<int>{31, 31, 31, 62}));
  ExpectSound();
}

TEST_F(KeyTest, MergeFreesTheRightPageWhichIsAllocatedNext) {
  Make({{5, 0}});
  AddAscending(100, 6300, 100);
  FillChild(0, 31);
  FillChild(1, 31);
  FillChild(0, 1);  // a split: leaves of 31, 31 and 62
  ASSERT_EQ(LeafCounts(1), (std::vector<int>{31, 31, 62}));
  PageImage root = Page(1, store_->keys[1].root);
  int32_t middle = root.Child(1);
  // The first leaf drops to 30 next to a neighbour of 31: they merge into 62.
  int victim = *used_.begin();
  Delete(1, Number(victim), victim);
  used_.erase(victim);
  EXPECT_EQ(LeafCounts(1), (std::vector<int>{62, 62}));
  EXPECT_EQ(store_->keys[1].free_head, middle);
  ExpectSound();
  FillChild(0, 1);  // a split takes the freed page
  EXPECT_EQ(store_->keys[1].free_head, -1);
  root = Page(1, store_->keys[1].root);
  EXPECT_EQ(root.Child(1), middle);
  ExpectSound();
}

TEST_F(KeyTest, BorrowingTakesHalfTheSurplus) {
  Make({{5, 0}});
  AddAscending(100, 6300, 100);
  FillChild(1, 31);  // 31, 62
  int victim = *used_.begin();
  Delete(1, Number(victim), victim);
  used_.erase(victim);
  EXPECT_EQ(LeafCounts(1), (std::vector<int>{46, 46}));  // nc = 62: k = 16
  ExpectSound();
}

TEST_F(KeyTest, DeletingTheOnlyEntryEmptiesTheKey) {
  Make({{5, 0}});
  Add(1, "ONLY", 4);
  Delete(1, "ONLY", 99);  // without duplicates the key alone decides
  EXPECT_EQ(store_->keys[1].root, 0);
  EXPECT_EQ(UsedKeys(*store_, 1), 0);
  EXPECT_EQ(store_->keys[1].free_head, 1);
  ExpectSound();
  DeleteKey(*store_, 1, 4, "ONLY");
  EXPECT_EQ(StoreError, kErrNoSuchEntry);
  EXPECT_EQ(StoreErrorClass(), 1);
}

TEST_F(KeyTest, InnerEntryIsReplacedByItsPredecessor) {
  Make({{5, 0}});
  AddAscending(100, 6300, 100);
  Delete(1, Number(3200), 3200);  // the root's only item
  used_.erase(3200);
  std::vector<std::pair<std::string, DataReference>> expected;
  for (int v : used_) expected.emplace_back(Number(v), v);
  EXPECT_EQ(Walk(1), expected);
  ExpectSound();
}

TEST_F(KeyTest, EntryChecks) {
  Make({{5, 0}, {5, 1}, {30, 0}});
  Add(1, "ABC", 1);
  AddKey(*store_, 1, 2, "ABC");
  EXPECT_EQ(StoreError, kErrEntryExists);
  Add(2, "ABC", 1);
  Add(2, "ABC", 2);
  AddKey(*store_, 2, 2, "ABC");
  EXPECT_EQ(StoreError, kErrEntryExists);
  DeleteKey(*store_, 2, 3, "ABC");
  EXPECT_EQ(StoreError, kErrNoSuchEntry);
  AddKey(*store_, 1, 1, "ABCDEF");
  EXPECT_EQ(StoreError, kErrKeyTooLong);
  std::string long_key = std::string(30, 'x') + "y";
  Add(3, long_key, 1);  // taken as its first 30 characters
  Walk(3);
  EXPECT_EQ(Walk(3).front().first, std::string(30, 'x'));
  AddKey(*store_, 0, 1, "A");
  EXPECT_EQ(StoreError, kErrAddKeyNumber);
  AddKey(*store_, 4, 1, "A");
  EXPECT_EQ(StoreError, kErrAddKeyNumber);
  DeleteKey(*store_, 4, 1, "A");
  EXPECT_EQ(StoreError, kErrDeleteKeyNumber);
  UsedKeys(*store_, 0);
  EXPECT_EQ(StoreError, kErrUsedKeysKeyNumber);
  EnableKeyResume(*store_, 4);
  EXPECT_EQ(StoreError, kErrResumeKeyNumber);
  RewindKey(*store_, 0);
  EXPECT_EQ(StoreError, kErrNextKeyNumber);
  DataReference reference = 1;
  FindKeyPosition(*store_, 4, reference, "ABC");
  EXPECT_EQ(StoreError, kErrNextKeyNumber);
  SetStoreError(kErrDamagedStore);  // a found entry leaves a fresh status
  FindKeyPosition(*store_, 1, reference, "ABC");
  EXPECT_TRUE(StoreOk);
  EXPECT_EQ(UsedKeys(*store_, 2), 2);
}

TEST_F(KeyTest, WalkingWithNextKey) {
  Make({{5, 1}, {5, 0}});
  std::string text;
  DataReference reference = 0;
  NextKey(*store_, 1, reference, text);
  EXPECT_EQ(StoreError, kErrNoPosition);  // not valid, no resume
  NextKey(*store_, 0, reference, text);
  EXPECT_EQ(StoreError, kErrNextKeyNumber);
  NextKey(*store_, 3, reference, text);
  EXPECT_EQ(StoreError, kErrNextKeyNumber);
  EnableKeyResume(*store_, 1);
  text.clear();
  NextKey(*store_, 1, reference, text);
  EXPECT_EQ(StoreError, kErrNoFurtherKey);  // empty key, twice
  NextKey(*store_, 1, reference, text);
  EXPECT_EQ(StoreError, kErrNoFurtherKey);
  for (DataReference r : {12, 3, 7}) Add(1, "SMITH", r);
  Add(1, "AB", 20);
  Add(1, "ABC", 21);
  std::vector<std::pair<std::string, DataReference>> expected = {
      {"AB", 20}, {"ABC", 21}, {"SMITH", 3}, {"SMITH", 7}, {"SMITH", 12}};
  EXPECT_EQ(Walk(1), expected);
  // After the end the walk starts again.
  NextKey(*store_, 1, reference, text);
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(text, "AB");
}

TEST_F(KeyTest, ResumeAfterChangesNextToTheCursor) {
  Make({{5, 1}});
  AddAscending(100, 9000, 100);
  EnableKeyResume(*store_, 1);
  std::string text;
  DataReference reference = 0;
  for (int i = 0; i < 40; ++i) NextKey(*store_, 1, reference, text);
  ASSERT_EQ(text, Number(4000));
  // An entry inserted right after the last one returned comes next.
  Add(1, Number(4050), 4050);
  NextKey(*store_, 1, reference, text);
  EXPECT_EQ(text, Number(4050));
  // The entry just returned is deleted: the walk goes on with the first greater one.
  Delete(1, Number(4050), 4050);
  Delete(1, Number(4100), 4100);
  NextKey(*store_, 1, reference, text);
  EXPECT_EQ(text, Number(4200));
  // An empty key and reference 0 start at the first entry.
  Add(1, "", 5);
  text.clear();
  reference = 0;
  NextKey(*store_, 1, reference, text);
  EXPECT_EQ(text, "");
  EXPECT_EQ(reference, 5);
}

// Mixed adds, deletes and walks compared with an ordered container after every batch,
// with a pool of 8 buffers so that pages are evicted all the time.
TEST_F(KeyTest, RandomizedAgainstAModel) {
  unsigned seed = 20261212;
  if (const char* given = std::getenv("DORVIK_KEY_SEED"))
    seed = static_cast<unsigned>(std::stoul(given));
  std::printf("key model seed %u (set DORVIK_KEY_SEED to replay)\n", seed);
  std::mt19937 random(seed);
  const std::vector<KeySpec> specs = {{1, 1}, {5, 0}, {5, 1}, {20, 1}, {20, 0}, {30, 0}, {30, 1}};
  Make(specs, 8);
  using Entry = std::pair<std::string, DataReference>;
  std::vector<std::set<Entry>> models(specs.size() + 1);
  auto random_text = [&](int length) {
    static const char alphabet[] = "AB\x7A\xE1 0";
    int n = static_cast<int>(random() % static_cast<unsigned>(length + 1));
    std::string text;
    for (int i = 0; i < n; ++i) text += alphabet[random() % 6];
    return text;
  };
  const int batches = 200;
  const int per_batch = 1500;
  for (int batch = 0; batch < batches; ++batch) {
    for (int op = 0; op < per_batch; ++op) {
      int k = 1 + static_cast<int>(random() % specs.size());
      const KeySpec& wanted = specs[static_cast<size_t>(k - 1)];
      std::set<Entry>& model = models[static_cast<size_t>(k)];
      // Grow during the first half of the run, shrink during the second.
      bool grow = batch < batches / 2;
      unsigned roll = static_cast<unsigned>(random() % 100);
      if (roll < (grow ? 65u : 35u)) {
        std::string text = random_text(wanted.length);
        DataReference reference = 1 + static_cast<DataReference>(random() % 100000);
        auto same = model.lower_bound({text, INT32_MIN});
        bool exists = wanted.duplicates ? model.count({text, reference}) > 0
                                        : (same != model.end() && same->first == text);
        AddKey(*store_, k, reference, text);
        if (exists) {
          ASSERT_EQ(StoreError, kErrEntryExists) << "seed " << seed;
        } else {
          ASSERT_TRUE(StoreOk) << "seed " << seed << " error " << StoreError;
          model.insert({text, reference});
        }
      } else if (!model.empty()) {
        auto it = model.begin();
        std::advance(it, static_cast<long>(random() % model.size()));
        Entry victim = *it;
        DeleteKey(*store_, k, wanted.duplicates ? victim.second : 0, victim.first);
        ASSERT_TRUE(StoreOk) << "seed " << seed << " error " << StoreError;
        model.erase(it);
      }
    }
    for (size_t k = 1; k <= specs.size(); ++k) {
      std::vector<Entry> expected(models[k].begin(), models[k].end());
      ASSERT_EQ(Walk(static_cast<int>(k)), expected) << "seed " << seed << " key " << k;
      ASSERT_EQ(UsedKeys(*store_, static_cast<int>(k)), static_cast<int32_t>(expected.size()));
    }
    std::vector<std::string> problems = CheckStore(*store_);
    ASSERT_TRUE(problems.empty()) << "seed " << seed << ": " << problems.front();
    if (batch == batches / 2 - 1) {
      for (size_t k = 1; k <= specs.size(); ++k) {
        std::printf("key %zu: %zu entries, %d pages\n", k, models[k].size(),
                    store_->keys[k].allocated);
      }
    }
  }
  CloseStore(store_);
  ASSERT_TRUE(StoreOk) << StoreError;
  OpenStore(store_, dir_ / "KEYS");
  ASSERT_TRUE(StoreOk) << StoreError;
  for (size_t k = 1; k <= specs.size(); ++k) {
    std::vector<Entry> expected(models[k].begin(), models[k].end());
    EXPECT_EQ(Walk(static_cast<int>(k)), expected) << "seed " << seed << " key " << k;
  }
  std::vector<std::string> problems = CheckStore(*store_);
  EXPECT_TRUE(problems.empty()) << problems.front();
}

// A key change that fails after it changed a page leaves the store marked for a rebuild:
// its close fails and its next open asks for the rebuild, instead of a clean close over a
// tree that lost entries. Here the new root of the 63rd ascending entry finds the disk
// full after the split gave out the right page.
TEST_F(KeyTest, FailedRootSplitLeavesTheStoreToBeRebuilt) {
  Make({{20, 0}});
  for (int i = 1; i <= 62; ++i) Add(1, Number(i), i);
  platform::FaultPlatform faults;
  {
    platform::ScopedOs scoped(faults);
    faults.SetDiskSpace(store_->index_section_length);  // room for one more page
    AddKey(*store_, 1, 63, Number(63));
    EXPECT_EQ(StoreError, kErrShortWrite);
    faults.SetDiskSpace(-1);
    CloseStore(store_);
    EXPECT_EQ(StoreError, kErrCloseFailed);
  }
  OpenStore(store_, dir_ / "KEYS");
  EXPECT_EQ(StoreError, kErrNotClosedProperly);
  EXPECT_EQ(store_, nullptr);
}

// With a pool of 8 buffers, pages are written back in the middle of key changes. A write
// that fails at any point of a run of insertions and deletions either leaves a store that
// opens sound and holds exactly the entries of the changes that succeeded, or one that
// is refused as not closed properly: never a sound-looking store that lost entries.
TEST_F(KeyTest, AFailedWriteAtAnyPointNeverLeavesASoundLookingBrokenTree) {
  std::mt19937 random(7);
  std::vector<std::pair<bool, int>> changes;  // (add?, value)
  {
    std::set<int> present;
    for (int i = 0; i < 1500; ++i) {
      int value = static_cast<int>(random() % 3000);
      bool add = present.count(value) == 0;
      if (add && present.size() < 700) {
        present.insert(value);
        changes.emplace_back(true, value);
      } else if (!add) {
        present.erase(value);
        changes.emplace_back(false, value);
      }
    }
  }
  auto run = [&](platform::FaultPlatform& faults, int fail_at, int* writes) {
    TempDir dir;
    ReleasePagePool();
    ASSERT_EQ(CreatePagePool(static_cast<int32_t>(platform::HeapFree() - 8 * 2456)), 8);
    KeyTable keys{};
    keys[0] = KeySpec{20, 0};
    platform::ScopedOs scoped(faults);
    MakeStore(store_, dir / "KEYS", 64, 1, keys);
    ASSERT_TRUE(StoreOk);
    faults.ResetCounts();
    faults.ClearFaults();
    if (fail_at > 0) faults.FailNth(platform::Op::kWrite, fail_at, platform::kDosAccessDenied);
    std::set<int> model;
    for (const auto& [add, value] : changes) {
      if (add) {
        AddKey(*store_, 1, value, Number(value));
      } else {
        DeleteKey(*store_, 1, value, Number(value));
      }
      if (!StoreOk) break;
      if (add) model.insert(value);
      if (!add) model.erase(value);
    }
    *writes = faults.Calls(platform::Op::kWrite);
    faults.ClearFaults();
    CloseStore(store_);
    OpenStore(store_, dir / "KEYS");
    if (!StoreOk) {
      ASSERT_EQ(StoreError, kErrNotClosedProperly) << "failing write " << fail_at;
      return;
    }
    ExpectSound();
    std::vector<std::pair<std::string, DataReference>> expected;
    for (int value : model) expected.emplace_back(Number(value), value);
    EXPECT_EQ(Walk(1), expected) << "failing write " << fail_at;
    EXPECT_EQ(UsedKeys(*store_, 1), static_cast<int32_t>(model.size()));
    CloseStore(store_);
  };
  platform::FaultPlatform faults;
  int total_writes = 0;
  run(faults, 0, &total_writes);
  ASSERT_GT(total_writes, 100);
  for (int n = 1; n <= total_writes; ++n) {
    int writes = 0;
    run(faults, n, &writes);
    if (HasFatalFailure() || HasFailure()) break;
  }
}

}  // namespace
}  // namespace dorvik
