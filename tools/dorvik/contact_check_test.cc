// The bounded contact check against the check it replaced, kept here as the model: one
// map or set entry per record and section, every key's entries in memory. Databases with
// records of one to eight sections get random damage (bytes of the data and index files,
// chains that reach free, foreign, own and head sections, entries removed, added and
// pointing anywhere) and both must list the same problems in the same order, with one
// pass per key and with passes over a few records each.
#include "tools/dorvik/contact_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "contacts/contact_database.h"
#include "contacts/contact_keys.h"
#include "contacts/contact_record.h"
#include "contacts/key_constants.h"
#include "engine/base/bytes.h"
#include "engine/base/status.h"
#include "engine/data/data_file.h"
#include "engine/format/data_format.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "engine/records/section_buffer.h"
#include "engine/records/var_records.h"
#include "engine/sections/sections.h"
#include "engine/shared/startup.h"
#include "engine/store/store.h"
#include "engine/store/store_check.h"
#include "gtest/gtest.h"
#include "platform/heap.h"
#include "platform/test_support.h"
#include "testing/program_test_support.h"
#include "tools/dorvik/dorvik_support.h"

namespace dorvik::tool {
namespace {

using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

std::string Section(int32_t number) {
  return "section " + std::to_string(number);
}

std::string Quoted(const std::string& key) {
  std::string quoted(1, '"');
  quoted += Escaped(key);
  quoted += '"';
  return quoted;
}

class ModelCheck {
 public:
  ModelCheck(RecordStore& store, std::vector<std::string>& problems)
      : store_(store), problems_(problems), length_(store.SectionLength()) {}

  void Run() {
    FreeSections();
    Heads();
    for (DataReference head : heads_) Record(head);
    LostSections();
    for (int k = 1; k <= store_.key_count; ++k) Key(k);
  }

  size_t records() const { return heads_.size(); }
  int32_t lost() const { return lost_; }

 private:
  // The head sections among the sections given out: those whose first word is 0 (a free
  // section holds its link there, a continuation section its mark). Each record's chain is
  // then walked on its own, so that one broken chain hides no other record.
  void Heads() {
    std::vector<uint8_t> section(static_cast<size_t>(length_));
    for (int32_t s = 1; s <= store_.DataDescriptor().allocated; ++s) {
      if (free_.count(s) != 0) continue;
      GetRecord(store_, s, section.data());
      if (!StoreOk) {
        problems_.push_back("data file: " + Section(s) + " cannot be read: " + EngineErrorText());
        break;
      }
      if (GetInt32(section.data()) == 0) {
        heads_.push_back(s);
        head_set_.insert(s);
      }
    }
  }

  void FreeSections() {
    int32_t section = store_.DataDescriptor().free_head;
    while (section >= 1 && section <= store_.DataDescriptor().allocated &&
           free_.insert(section).second) {
      section = ReadFreeLink(store_, 0, section);
      if (!StoreOk) break;
    }
  }

  // Walks the record's chain section by section; on success keeps its key texts.
  void Record(DataReference head) {
    std::string what = "record " + std::to_string(head);
    std::vector<uint8_t> section(static_cast<size_t>(length_));
    int32_t current = head;
    int64_t total = 0;
    int32_t sections = 0;
    while (true) {
      GetRecord(store_, current, section.data());
      if (!StoreOk) {
        problems_.push_back(what + ": " + Section(current) +
                            " cannot be read: " + EngineErrorText());
        return;
      }
      bool is_head = current == head;
      int32_t capacity = is_head ? HeadCapacity(length_) : length_ - kSectionTrailerSize - 1;
      if (!is_head && section[kContinuationMarkOffset] != kContinuationMark) {
        problems_.push_back(what + ": its chain reaches " + Section(current) +
                            ", which is not a continuation section");
        return;
      }
      int32_t held = platform::GetUint16(section.data() + TrailerOffset(length_) + kTrailerLength);
      int32_t next = GetInt32(section.data() + TrailerOffset(length_) + kTrailerNext);
      if (held > capacity) {
        problems_.push_back(what + ": " + Section(current) + " says it holds " +
                            std::to_string(held) + " bytes, more than its " +
                            std::to_string(capacity));
        return;
      }
      total += held;
      ++sections;
      if (next == 0) break;
      if (held != capacity) {
        problems_.push_back(what + ": " + Section(current) + " is not full, yet the chain goes on");
      }
      std::string link = what + ": " + Section(current) + " links " + Section(next);
      if (next < 1 || next > store_.DataDescriptor().allocated) {
        problems_.push_back(link + ", outside the data file's sections 1.." +
                            std::to_string(store_.DataDescriptor().allocated));
        return;
      }
      if (free_.count(next) != 0) {
        problems_.push_back(link + ", which is free");
        return;
      }
      if (head_set_.count(next) != 0) {
        problems_.push_back(link + ", the head of another record");
        return;
      }
      auto [owner, fresh] = claimed_.emplace(next, head);
      if (!fresh) {
        problems_.push_back(link + ", which " +
                            (owner->second == head
                                 ? std::string("is already in its own chain (a loop)")
                                 : "belongs to record " + std::to_string(owner->second)));
        return;
      }
      current = next;
    }
    if (total > kMaxVarRecordLength) {
      problems_.push_back(what + ": its sections hold " + std::to_string(total) +
                          " bytes, more than a record can");
      return;
    }
    std::vector<uint8_t> record;
    if (!ReadRecord(store_, head, &record)) {
      problems_.push_back(what + ": cannot be read: " + EngineErrorText());
      return;
    }
    if (record.size() < kContactFixedSize) {
      problems_.push_back(what + ": " + std::to_string(record.size()) +
                          " bytes, shorter than a contact record");
    } else {
      ContactRecord contact(record.size());
      std::copy(record.begin(), record.end(), contact.bytes().begin());
      if (contact.StoredLength() != record.size()) {
        problems_.push_back(what + ": " + std::to_string(record.size()) +
                            " bytes stored, its tail length says " +
                            std::to_string(contact.StoredLength()));
      }
    }
    std::vector<std::string>& keys = expected_[head];
    for (int k = 1; k <= store_.key_count; ++k) {
      std::string key = ContactKey(record, k);
      key.resize(std::min<size_t>(key.size(), store_.keys[static_cast<size_t>(k)].key_length));
      keys.push_back(key);
    }
  }

  void LostSections() {
    for (int32_t s = 1; s <= store_.DataDescriptor().allocated; ++s) {
      if (head_set_.count(s) == 0 && free_.count(s) == 0 && claimed_.count(s) == 0) {
        ++lost_;
      }
    }
  }

  void Key(int k) {
    std::string what = "key " + std::to_string(k);
    std::map<DataReference, std::vector<std::string>> entries;
    RewindKey(store_, k);
    int64_t bound = int64_t{store_.keys[static_cast<size_t>(k)].allocated} * 62 + 1;
    int64_t walked = 0;
    while (StoreOk) {
      DataReference reference = 0;
      std::string key;
      NextKey(store_, k, reference, key);
      if (!StoreOk) break;
      if (++walked > bound) {
        problems_.push_back(what + ": the walk does not end");
        break;
      }
      entries[reference].push_back(key);
    }
    if (!StoreOk && StoreError != kErrNoFurtherKey) {
      problems_.push_back(what + ": the walk stopped: " + EngineErrorText());
    }
    for (const auto& [reference, texts] : entries) {
      if (head_set_.count(reference) != 0) continue;
      std::string holds =
          free_.count(reference) != 0      ? "a free section"
          : claimed_.count(reference) != 0 ? "part of record " + std::to_string(claimed_[reference])
          : reference < 1 || reference > store_.DataDescriptor().allocated ? "outside the data file"
                                                                           : "no record";
      for (const std::string& text : texts) {
        problems_.push_back(what + ": entry " + Quoted(text) + " points to " + Section(reference) +
                            ", " + holds);
      }
    }
    for (const auto& [head, keys] : expected_) {
      const std::string& expected = keys[static_cast<size_t>(k - 1)];
      std::string record = "record " + std::to_string(head);
      auto found = entries.find(head);
      if (found == entries.end()) {
        problems_.push_back(what + ": " + record + " has no entry (its key is " + Quoted(expected) +
                            ")");
        continue;
      }
      if (found->second.size() > 1) {
        problems_.push_back(what + ": " + record + " has " + std::to_string(found->second.size()) +
                            " entries");
      }
      for (const std::string& text : found->second) {
        if (text != expected) {
          problems_.push_back(what + ": " + record + " is under " + Quoted(text) +
                              ", its record gives " + Quoted(expected));
        }
      }
    }
  }

  RecordStore& store_;
  std::vector<std::string>& problems_;
  int32_t length_;
  int32_t lost_ = 0;  // sections of no record that are not free
  std::vector<DataReference> heads_;
  std::set<int32_t> head_set_;
  std::set<int32_t> free_;
  std::map<int32_t, DataReference> claimed_;  // continuation section -> its record
  std::map<DataReference, std::vector<std::string>> expected_;  // keys 1..N of each record
};

std::vector<std::string> ModelProblems(RecordStore& store) {
  std::vector<std::string> problems = CheckStore(store);
  ResetStoreStatus();
  ModelCheck model(store, problems);
  model.Run();
  return problems;
}

std::vector<std::string> BoundedProblems(RecordStore& store, int32_t sections_per_pass) {
  std::vector<std::string> problems;
  ContactCheck check(store, sections_per_pass);
  check.Run(problems);
  return problems;
}

class ContactCheckTest : public ::testing::Test {
 public:
  void SetUp() override {
    EngineStartup();
    // A pool of 4000 pages: databases of many contacts are made quickly.
    ASSERT_GE(CreatePagePool(static_cast<int32_t>(platform::HeapFree() - 4000 * 2456)), 64);
    ASSERT_TRUE(AllocSectionBuffer(static_cast<uint16_t>(kContactSectionLength)));
    db_ = dir_ / "C";
  }
  void TearDown() override {
    EngineShutdown();
    ReleasePagePool();
    FreeSectionBuffer();
  }

  // count contacts with tails of 1 to longest_tail bytes (up to eight sections), some names
  // shared (key 1 allows duplicates, so they stay), and every fifth one deleted again
  // so that the free chain holds sections.
  void Make(int count, std::mt19937& random, int longest_tail = 2640) {
    RecordStore* store = nullptr;
    MakeStore(store, db_, kContactSectionLength, KeyCount(), ContactKeyTable());
    ASSERT_TRUE(StoreOk) << StoreError;
    std::vector<std::pair<DataReference, ContactRecord>> deleted;
    for (int i = 0; i < count; ++i) {
      ContactRecord record(kMergerRecordSize);
      ResetContactRecord(record);
      record.SetText(contact_field::kKeyText1, "Name" + std::to_string(random() % 50));
      record.SetText(contact_field::kKeyText3, "Firm " + std::to_string(i));
      record.SetText(contact_field::kPostalCode, std::to_string(10000 + random() % 900));
      std::vector<uint8_t> tail(1 + random() % static_cast<unsigned>(longest_tail),
                                static_cast<uint8_t>('a' + i % 26));
      ASSERT_TRUE(record.SetTail(tail));
      std::span<const uint8_t> stored = record.Stored();
      DataReference reference = 0;
      AddVarRecord(*store, &reference, stored.data(), static_cast<uint16_t>(stored.size()));
      ASSERT_TRUE(StoreOk) << StoreError;
      for (int k = 1; k <= KeyCount(); ++k) AddKey(*store, k, reference, ContactKey(record, k));
      if (i % 5 == 3) deleted.emplace_back(reference, record);
    }
    for (auto& [reference, record] : deleted) {
      for (int k = 1; k <= KeyCount(); ++k) DeleteKey(*store, k, reference, ContactKey(record, k));
      DeleteVarRecord(*store, reference);
    }
    CloseStore(store);
    ASSERT_TRUE(StoreOk) << StoreError;
  }

  RecordStore* Open() {
    RecordStore* store = nullptr;
    OpenStoreForInspection(store, db_, true);
    EXPECT_TRUE(StoreOk) << StoreError;
    return store;
  }

  // One random damage, written to the files or made through the engine.
  void Damage(std::mt19937& random) {
    const int32_t L = kContactSectionLength;
    std::string data = ReadWholeFile(db_ + ".DAT");
    const auto sections = static_cast<int32_t>(data.size() / L - 1);
    auto any_section = [&] { return 1 + static_cast<int32_t>(random() % sections); };
    auto put32 = [&](size_t at, int32_t value) {
      for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>(value >> (8 * i));
    };
    switch (random() % 9) {
      case 0:  // a chain linked to any section, or just outside the file
        put32(static_cast<size_t>(any_section()) * L + L - 4,
              random() % 4 == 0 ? sections + 1 : any_section());
        break;
      case 1:  // a length word
        data[static_cast<size_t>(any_section()) * L + L - 6] = static_cast<char>(random());
        break;
      case 2:  // the first byte: a head made a continuation, a free or a head section
        data[static_cast<size_t>(any_section()) * L] = static_cast<char>(random() % 3);
        break;
      case 3:  // a byte of a key text or of the tail length
        data[static_cast<size_t>(any_section()) * L + (random() % 2 == 0 ? 21 : 375)] =
            static_cast<char>(random());
        break;
      case 5: {  // a continuation section linked to itself (a loop)
        int32_t s = any_section();
        if (data[static_cast<size_t>(s) * L] == 1) put32(static_cast<size_t>(s) * L + L - 4, s);
        break;
      }
      case 4: {  // a byte of the index file past the headers
        std::string index = ReadWholeFile(db_ + ".IX");
        if (index.size() > 1000) {
          index[1000 + random() % (index.size() - 1000)] = static_cast<char>(random());
          WriteWholeFile(db_ + ".IX", index);
        }
        return;
      }
      default: {  // entries removed or added through the engine
        RecordStore* store = nullptr;
        OpenStore(store, db_);
        ASSERT_TRUE(StoreOk) << StoreError;
        int k = 1 + static_cast<int>(random() % KeyCount());
        std::string text = "Entry" + std::to_string(random() % 1000);
        DataReference target = random() % 6 == 0 ? sections + 3 : any_section();
        if (random() % 2 == 0) {
          DataReference reference = 0;
          std::string key;
          RewindKey(*store, k);
          for (int n = static_cast<int>(random() % 40); n >= 0 && StoreOk; --n) {
            NextKey(*store, k, reference, key);
          }
          if (StoreOk) DeleteKey(*store, k, reference, key);
        } else {
          AddKey(*store, k, target, text.substr(0, store->keys[static_cast<size_t>(k)].key_length));
        }
        ResetStoreStatus();
        CloseStore(store);
        ASSERT_TRUE(StoreOk) << StoreError;
        return;
      }
    }
    WriteWholeFile(db_ + ".DAT", data);
  }

  TempDir dir_;
  std::string db_;
};

TEST_F(ContactCheckTest, ListsWhatTheUnboundedCheckListedForRandomDamage) {
  std::mt19937 random(29);
  Make(300, random);
  const std::string sound_data = ReadWholeFile(db_ + ".DAT");
  const std::string sound_index = ReadWholeFile(db_ + ".IX");
  RecordStore* store = Open();
  EXPECT_EQ(BoundedProblems(*store, kSectionsPerPass), std::vector<std::string>{});
  {
    ContactCheck check(*store);
    std::vector<std::string> problems;
    check.Run(problems);
    EXPECT_EQ(check.records(), 240);
    EXPECT_EQ(check.keys_read_again(), 0) << "a sound database is read once";
  }
  CloseStore(store);
  int damaged = 0;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    WriteWholeFile(db_ + ".DAT", sound_data);
    WriteWholeFile(db_ + ".IX", sound_index);
    for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n) Damage(random);
    store = Open();
    ASSERT_NE(store, nullptr);
    std::vector<std::string> model = ModelProblems(*store);
    damaged += model.empty() ? 0 : 1;
    EXPECT_EQ(BoundedProblems(*store, kSectionsPerPass), model);
    EXPECT_EQ(BoundedProblems(*store, 7), model) << "in passes of 7 records";
    CloseStore(store);
  }
  EXPECT_GT(damaged, 50) << "the damage is found at all";
}

// The tool's exit code and peak resident memory for one run of dorvik check, with
// address_space bytes of virtual memory at most when it is not 0. It is started through
// scale_run, whose own small size is all the peak inherits from the starting process.
struct MeasuredCheck {
  int code = -1;
  int64_t peak_kib = 0;
};

MeasuredCheck RunCheckMeasured(const std::string& database, int64_t address_space) {
  using program_test::Quote;
  // The sanitizer's own keeping of freed memory would be counted as the tool's.
  std::string command = "ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=1:exitcode=99 " +
                        Quote(DORVIK_SCALE_RUN_PATH);
  if (address_space > 0) command += " --address-space " + std::to_string(address_space);
  command +=
      " /dev/null -- " + Quote(DORVIK_TOOL_PATH) + " check " + Quote(database) + " -q 2>/dev/null";
  MeasuredCheck measured;
  // The test runs programs it built, through a shell, with paths it quoted itself.
  FILE* pipe = ::popen(command.c_str(), "r");  // NOLINT(cert-env33-c)
  if (pipe == nullptr) return measured;
  // "SECONDS PEAK_KIB EXIT_CODE"
  char line[128] = {};
  if (std::fgets(line, sizeof line, pipe) != nullptr) {
    char* at = nullptr;
    std::strtod(line, &at);
    char* after_kib = nullptr;
    const long long kib = std::strtoll(at, &after_kib, 10);
    char* after_code = nullptr;
    const long code = std::strtol(after_kib, &after_code, 10);
    if (after_kib != at && after_code != after_kib) {
      measured.code = static_cast<int>(code);
      measured.peak_kib = kib;
    }
  }
  ::pclose(pipe);
  return measured;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// dorvik check of 40 000 contacts needs hardly more memory than of 50 (its page pool is
// the same): the check it replaced held about 550 bytes per contact here (21 MiB more;
// this one about 0.1 MiB, 4 MiB with the address sanitizer's own keeping).
TEST_F(ContactCheckTest, CheckMemoryDoesNotGrowWithTheDatabase) {
  std::mt19937 random(4);
  Make(50, random, 100);
  MeasuredCheck small = RunCheckMeasured(db_, 0);
  ASSERT_EQ(small.code, 0);
  Make(40000, random, 100);
  MeasuredCheck large = RunCheckMeasured(db_, 0);
  ASSERT_EQ(large.code, 0);
  EXPECT_LE(large.peak_kib - small.peak_kib, 8 * 1024)
      << "peak " << large.peak_kib << " KiB against " << small.peak_kib << " KiB";
}

// The same at a million contacts under a limit of the address space (which the
// sanitizers' reserved shadow memory does not fit): 256 MiB, where the former check
// needed more than 600 MiB. Slow (a few minutes): run with
// --gtest_also_run_disabled_tests --gtest_filter='*Million*'.
TEST_F(ContactCheckTest, DISABLED_CheckOfAMillionContactsRunsIn256MiBOfAddressSpace) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer reserves terabytes of addresses";
  std::mt19937 random(6);
  Make(1000000, random, 100);
  MeasuredCheck check = RunCheckMeasured(db_, int64_t{256} << 20);
  EXPECT_EQ(check.code, 0);
  EXPECT_LE(check.peak_kib, int64_t{128} * 1024);
}

}  // namespace
}  // namespace dorvik::tool
