// What the rebuild and reorganise tests share: records that carry their own keys, a
// store filled with them, and a check of a repaired store record by record.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/base/callbacks.h"
#include "engine/base/status.h"
#include "engine/base/store_list.h"
#include "engine/data/data_file.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "engine/records/section_buffer.h"
#include "engine/records/var_records.h"
#include "engine/shared/startup.h"
#include "engine/store/store.h"
#include "engine/store/store_check.h"
#include "gtest/gtest.h"
#include "platform/fault_platform.h"
#include "platform/heap.h"
#include "platform/test_support.h"

namespace dorvik::repair_test {

using testing_support::ReadWholeFile;
using testing_support::WriteWholeFile;

inline constexpr int32_t kL = 384;

// A fresh directory, removed at the end. The repair tests run thousands of repairs, each
// forcing its files to disk: on a memory file system, where the machine has one, that
// costs nothing, and the paths through the code are the same.
class RepairDir {
 public:
  RepairDir() {
    std::error_code error;
    std::filesystem::path root = std::filesystem::is_directory("/dev/shm", error)
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::string pattern = (root / "dorvikXXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    path_ = made != nullptr ? made : "";
  }
  ~RepairDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  RepairDir(const RepairDir&) = delete;
  RepairDir& operator=(const RepairDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A test record: the reserved zero word, "N" and a five-digit number at 4 (key 1), a
// two-letter group at 10 (key 2), its length as text at 12 (key 3), then filler.
inline std::string TestRecord(int id, size_t length, const std::string& group = "") {
  std::string bytes(length, '\0');
  char text[16];
  std::snprintf(text, sizeof text, "N%05d", id % 100000);
  std::string fields = std::string(text) + (group.empty() ? std::string(1, char('A' + id % 7)) +
                                                                std::string(1, char('a' + id % 3))
                                                          : group);
  std::snprintf(text, sizeof text, "%05zu", length);
  fields += text;
  for (size_t i = 4; i < length; ++i) {
    size_t f = i - 4;
    bytes[i] = f < fields.size() ? fields[f]
                                 : static_cast<char>((i * 13 + static_cast<size_t>(id)) % 200 + 20);
  }
  return bytes;
}

// Key k of a test record: the fields above (the empty text when the record is too short).
inline std::string TestKey(const uint8_t* record, int16_t key_number) {
  const char* text = reinterpret_cast<const char*>(record);
  switch (key_number) {
    case 1:
      return std::string(text + 4, 6);
    case 2:
      return std::string(text + 10, 2);
    default:
      return std::string(text + 12, 5);
  }
}

// Key 1 without duplicates (length 20), keys 2 and 3 with duplicates (length 5).
inline KeyTable TestKeys(bool second_unique = false) {
  KeyTable keys{};
  keys[0] = KeySpec{20, 0};
  keys[1] = KeySpec{5, static_cast<uint8_t>(second_unique ? 0 : 1)};
  keys[2] = KeySpec{5, 1};
  return keys;
}

// A record's number from its key 1.
inline int IdOf(const std::string& record) {
  return std::stoi(record.substr(5, 5));
}

class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineStartup();
    // A small pool (every flush walks all of its buffers), and heap left over for the
    // stores and the repair's buffers.
    ASSERT_EQ(CreatePagePool(static_cast<int32_t>(platform::HeapFree() - 64 * 2456)), 64);
    ASSERT_TRUE(AllocSectionBuffer(kL));
    name_ = dir_ / "CUST";
    RebuildProgress = nullptr;
  }
  void TearDown() override {
    RebuildProgress = nullptr;
    EngineShutdown();
    ReleasePagePool();
    FreeSectionBuffer();
  }

  // Adds a record and its keys to an open store.
  static DataReference AddWithKeys(RecordStore& store, const std::string& record) {
    DataReference reference = 0;
    AddVarRecord(store, &reference, record.data(), static_cast<uint16_t>(record.size()));
    EXPECT_TRUE(StoreOk) << StoreError;
    for (int k = 1; k <= store.key_count; ++k) {
      AddKey(store, k, reference,
             TestKey(reinterpret_cast<const uint8_t*>(record.data()), static_cast<int16_t>(k)));
      EXPECT_TRUE(StoreOk) << StoreError;
    }
    return reference;
  }
  static void DeleteWithKeys(RecordStore& store, DataReference reference,
                             const std::string& record) {
    for (int k = 1; k <= store.key_count; ++k) {
      DeleteKey(store, k, reference,
                TestKey(reinterpret_cast<const uint8_t*>(record.data()), static_cast<int16_t>(k)));
      EXPECT_TRUE(StoreOk) << StoreError;
    }
    DeleteVarRecord(store, reference);
    EXPECT_TRUE(StoreOk) << StoreError;
  }

  // A closed store with count records (every fifth one spanning several sections), every
  // seventh of them deleted again. Returns the records in use by number.
  std::map<int, std::string> Populate(int count, int16_t key_count = 2) {
    RecordStore* store = nullptr;
    MakeStore(store, name_, kL, key_count, TestKeys());
    EXPECT_TRUE(StoreOk) << StoreError;
    std::map<int, std::string> live;
    std::map<int, DataReference> references;
    for (int id = 1; id <= count; ++id) {
      std::string record =
          TestRecord(id, id % 5 == 0 ? 380 + static_cast<size_t>(id) * 11 % 1200 : 377);
      references[id] = AddWithKeys(*store, record);
      live[id] = record;
      if (id % 7 == 3 && id > 7) {
        DeleteWithKeys(*store, references[id - 7], live[id - 7]);
        live.erase(id - 7);
      }
    }
    CloseStore(store);
    EXPECT_TRUE(StoreOk) << StoreError;
    return live;
  }

  // Opens the store and checks, record by record, that it holds exactly the expected
  // records, each once under every key with the key text the builder gives, and (unless
  // scan is false) that the data file has no head besides them.
  void ExpectHolds(const std::map<int, std::string>& expected, int16_t key_count = 2,
                   bool scan = true) {
    RecordStore* store = nullptr;
    OpenStore(store, name_);
    ASSERT_TRUE(StoreOk) << StoreError;
    ASSERT_EQ(store->key_count, key_count);
    std::vector<std::string> problems = CheckStore(*store);
    EXPECT_TRUE(problems.empty()) << problems.front();
    std::string buffer(65535, '\0');
    for (int k = 1; k <= key_count; ++k) {
      SCOPED_TRACE(k);
      std::map<int, int> seen;
      RewindKey(*store, k);
      for (;;) {
        DataReference reference = 0;
        std::string key;
        NextKey(*store, k, reference, key);
        if (!StoreOk) break;
        uint16_t count = 0;
        GetVarRecord(*store, reference, buffer.data(), &count);
        ASSERT_TRUE(StoreOk) << StoreError;
        std::string record = buffer.substr(0, count);
        ASSERT_GE(record.size(), 12u);
        EXPECT_EQ(
            key, TestKey(reinterpret_cast<const uint8_t*>(record.data()), static_cast<int16_t>(k)));
        int id = IdOf(record);
        seen[id] += 1;
        auto it = expected.find(id);
        if (it == expected.end()) {
          ADD_FAILURE() << "record " << id << " should not be there";
        } else {
          EXPECT_EQ(record, it->second) << "record " << id;
        }
      }
      EXPECT_EQ(StoreError, kErrNoFurtherKey);
      EXPECT_EQ(seen.size(), expected.size());
      for (const auto& [id, times] : seen) EXPECT_EQ(times, 1) << "record " << id;
    }
    CloseStore(store);
    ASSERT_TRUE(StoreOk) << StoreError;
    if (scan) {
      EXPECT_EQ(HeadsInDataFile(), static_cast<int>(expected.size()));
    }
  }

  // The records of the data file, scanned raw.
  std::vector<std::string> ScanDataFile() {
    std::vector<std::string> records;
    StoreFile file;
    AssignStoreFile(file, dir_ / "CUST.DAT");
    OpenFile(file, false);
    EXPECT_TRUE(StoreOk) << StoreError;
    int32_t position = 0;
    std::string record(65535, '\0');
    for (;;) {
      uint16_t count = 0;
      int32_t before = position;
      ReadNextVarRecord(file, static_cast<uint16_t>(section_length_), &position, false,
                        record.data(), &count);
      EXPECT_TRUE(StoreOk) << StoreError;
      if (!StoreOk || position == before) break;
      records.push_back(record.substr(0, count));
    }
    CloseFile(file);
    return records;
  }
  int HeadsInDataFile() { return static_cast<int>(ScanDataFile().size()); }

  // Leaves the files of a store as a program that ended without closing leaves them.
  void MarkNotClosed() {
    std::string data = ReadWholeFile(dir_ / "CUST.DAT");
    data[20] = 1;
    WriteWholeFile(dir_ / "CUST.DAT", data);
  }

  RepairDir dir_;
  std::string name_;
  int32_t section_length_ = kL;  // of the data file that ScanDataFile reads
};

// The calls of one kind a fault sweep tries: all of them when DORVIK_LONG_REPAIR_SWEEP is
// set or when there are few; otherwise the first and last twelve and twenty spread
// between (the middle of a long run of reads or writes repeats itself).
inline std::vector<int> SweptCalls(int count) {
  std::vector<int> calls;
  const bool everything = std::getenv("DORVIK_LONG_REPAIR_SWEEP") != nullptr;
  const int step = everything || count <= 44 ? 1 : count / 20;
  for (int n = 1; n <= count; ++n) {
    if (n <= 12 || n > count - 12 || n % step == 0) calls.push_back(n);
  }
  return calls;
}

// A fault injected at the calls of every kind that a sound run of repair makes. After
// each faulted run the files of the store are as they were (data and index byte for
// byte, nothing set aside), or name.SAV is there and the next run finishes; then a run
// without faults must succeed and check() must hold. before() puts the files back.
inline void SweepRepairFaults(const std::string& dir, const std::function<void()>& before,
                              const std::function<void()>& repair,
                              const std::function<void()>& check) {
  using platform::FaultPlatform;
  using platform::Op;
  before();
  const std::string data = ReadWholeFile(dir + "/CUST.DAT");
  const std::string index = ReadWholeFile(dir + "/CUST.IX");
  std::map<Op, int> calls;
  {
    FaultPlatform os;
    platform::ScopedOs scoped(os);
    repair();
    ASSERT_TRUE(StoreOk) << StoreError;
    for (int op = 0; op < static_cast<int>(Op::kCount); ++op) {
      calls[static_cast<Op>(op)] = os.Calls(static_cast<Op>(op));
    }
  }
  check();
  for (const auto& [op, count] : calls) {
    for (int n : SweptCalls(count)) {
      SCOPED_TRACE("call " + std::to_string(n) + " of kind " +
                   std::to_string(static_cast<int>(op)));
      before();
      auto faulted = [&, op = op, n = n] {
        FaultPlatform os;
        platform::ScopedOs scoped(os);
        os.FailNth(op, n, platform::kDosGeneralFailure);
        repair();
        return OpenStoreList().empty() ? 0 : 1;
      };
      // The fault platform does not make a call it fails, so a failed close would keep
      // its handle open in this process (Linux always releases it): closes fail in a
      // child process.
      bool failed = false;
      if (op == Op::kClose) {
        testing_support::ChildProcess child(faulted);
        EXPECT_EQ(child.Wait(), 0);
      } else {
        EXPECT_EQ(faulted(), 0);
        failed = !StoreOk;
      }
      if (!std::filesystem::exists(dir + "/CUST.SAV")) {
        if (failed) {
          EXPECT_EQ(ReadWholeFile(dir + "/CUST.DAT"), data) << "data file changed";
          EXPECT_EQ(ReadWholeFile(dir + "/CUST.IX"), index) << "index file changed";
          EXPECT_FALSE(std::filesystem::exists(dir + "/CUST.IXS"));
        }
      }
      repair();
      ASSERT_TRUE(StoreOk) << StoreError << " DOS " << LastDosError << " in function "
                           << static_cast<int>(LastDosFunction);
      EXPECT_FALSE(std::filesystem::exists(dir + "/CUST.SAV"));
      check();
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Every progress call, for tests that look at them.
struct ProgressCall {
  uint16_t key_number;
  int32_t records_read;
  int32_t written;
  std::string record;
};
inline std::vector<ProgressCall>& ProgressCalls() {
  static auto* calls = new std::vector<ProgressCall>;
  return *calls;
}
inline void RecordProgress(uint16_t key_number, int32_t records_read, int32_t written,
                           const uint8_t* record, uint16_t length) {
  ProgressCalls().push_back({key_number, records_read, written,
                             std::string(reinterpret_cast<const char*>(record), length)});
}

}  // namespace dorvik::repair_test
