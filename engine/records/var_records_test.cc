#include "engine/records/var_records.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/base/status.h"
#include "engine/data/data_file.h"
#include "engine/pager/page_pool.h"
#include "engine/records/section_buffer.h"
#include "engine/shared/startup.h"
#include "engine/store/store.h"
#include "gtest/gtest.h"
#include "platform/fault_platform.h"
#include "platform/test_support.h"

namespace dorvik {
namespace {

using platform::FaultPlatform;
using platform::Op;
using platform::ScopedOs;
using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

constexpr int32_t L = 384;

// A record of n bytes that begins with the reserved zero word; seed varies the rest.
std::string Record(size_t n, int seed) {
  std::string bytes(n, '\0');
  for (size_t i = 4; i < n; ++i)
    bytes[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed)) % 251 + 1);
  return bytes;
}

// One section as the layout tables describe it: a head (the payload at 0) or a
// continuation (the byte 1, the payload at 1), zeros after the payload, the length word
// at L-6 and the link at L-4.
std::string ExpectedSection(bool head, const std::string& payload, int32_t next) {
  std::string section(L, '\0');
  size_t at = head ? 0 : 1;
  if (!head) section[0] = 1;
  section.replace(at, payload.size(), payload);
  auto* bytes = reinterpret_cast<unsigned char*>(section.data());
  bytes[L - 6] = static_cast<unsigned char>(payload.size() & 0xFF);
  bytes[L - 5] = static_cast<unsigned char>(payload.size() >> 8);
  PutInt32(bytes + L - 4, next);
  return section;
}

int32_t Int32At(const std::string& bytes, size_t offset) {
  return GetInt32(reinterpret_cast<const unsigned char*>(bytes.data()) + offset);
}

class VarRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineStartup();
    ASSERT_GE(CreatePagePool(0), 8);
    ASSERT_TRUE(AllocSectionBuffer(L));
    name_ = dir_ / "VAR";
    MakeStore(store_, name_, L, 0, KeyTable{});
    ASSERT_TRUE(StoreOk) << StoreError;
  }
  void TearDown() override {
    if (store_ != nullptr) CloseStore(store_);
    EngineShutdown();
    ReleasePagePool();
    FreeSectionBuffer();
  }
  DataReference Add(const std::string& record) {
    DataReference reference = 0;
    AddVarRecord(*store_, &reference, record.data(), static_cast<uint16_t>(record.size()));
    EXPECT_TRUE(StoreOk) << StoreError;
    return reference;
  }
  std::string Get(DataReference reference) {
    std::string out(65535, 'x');
    uint16_t count = 0;
    GetVarRecord(*store_, reference, out.data(), &count);
    EXPECT_TRUE(StoreOk) << StoreError;
    return out.substr(0, count);
  }
  void Reopen() {
    CloseStore(store_);
    ASSERT_TRUE(StoreOk);
    OpenStore(store_, name_);
    ASSERT_TRUE(StoreOk) << StoreError;
  }
  std::string Section(int32_t n) { return ReadWholeFile(dir_ / "VAR.DAT").substr(n * L, L); }

  TempDir dir_;
  std::string name_;
  RecordStore* store_ = nullptr;
};

// The sizes that show the layout with L = 384: an empty record, a full head, a head and
// one byte, the largest contact record (8 sections, the last full) and a tail that is an
// exact multiple of L - 7. With the free chain empty the chain is written from its last
// piece to its first: continuation i of the chain is section head - i.
TEST_F(VarRecordTest, ChainsMatchTheLayoutTablesByteForByte) {
  const struct {
    size_t length;
    int32_t sections;
  } cases[] = {{0, 1}, {378, 1}, {379, 2}, {3017, 8}, {378 + 2 * 377, 3}};
  int32_t first = 1;  // the first section of the next record
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string record = Record(c.length, static_cast<int>(c.length));
    DataReference head = Add(record);
    EXPECT_EQ(head, first + c.sections - 1);
    FlushStore(*store_);
    ASSERT_TRUE(StoreOk);
    // The head, then each continuation numbered below it.
    std::string tail = record.size() > 378 ? record.substr(378) : "";
    EXPECT_EQ(Section(head),
              ExpectedSection(true, record.substr(0, 378), c.sections > 1 ? head - 1 : 0));
    for (int32_t i = 1; i < c.sections; ++i) {
      std::string piece = tail.substr(static_cast<size_t>(i - 1) * 377, 377);
      int32_t next = i + 1 < c.sections ? head - i - 1 : 0;
      EXPECT_EQ(Section(head - i), ExpectedSection(false, piece, next)) << "continuation " << i;
    }
    if (c.length == 3017) {
      EXPECT_EQ(Int32At(Section(first), L - 6) & 0xFFFF, 377);  // the last one is full
    }
    EXPECT_EQ(ReadWholeFile(dir_ / "VAR.DAT").size(), static_cast<size_t>((head + 1) * L));
    uint16_t length = 1;
    VarRecordLength(*store_, head, &length);
    EXPECT_TRUE(StoreOk);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(Get(head), record);
    first += c.sections;
  }
}

TEST_F(VarRecordTest, DeleteFreesTheWholeChainAndTheNextAddReusesIt) {
  std::string a = Record(3017, 1);
  std::string b = Record(379, 2);
  std::string single = Record(20, 3);
  DataReference ra = Add(a);
  DataReference rb = Add(b);
  DataReference rs = Add(single);
  ASSERT_EQ(ra, 8);
  ASSERT_EQ(rb, 10);
  ASSERT_EQ(rs, 11);
  DeleteVarRecord(*store_, rs);
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(store_->keys[0].free_count, 1);  // one section for a one-section record
  EXPECT_EQ(Add(single), 11);
  DeleteVarRecord(*store_, ra);
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(store_->keys[0].free_count, 8);
  EXPECT_EQ(UsedRecordCount(*store_), 3);
  size_t size = ReadWholeFile(dir_ / "VAR.DAT").size();
  std::string c = Record(3017, 9);
  DataReference rc = Add(c);
  EXPECT_GE(rc, 1);
  EXPECT_LE(rc, 8);
  EXPECT_EQ(store_->keys[0].free_count, 0);
  EXPECT_EQ(store_->keys[0].allocated, 11);
  EXPECT_EQ(ReadWholeFile(dir_ / "VAR.DAT").size(), size);  // nothing appended
  EXPECT_EQ(Get(rc), c);
  EXPECT_EQ(Get(rb), b);
  EXPECT_EQ(Get(11), single);
}

// A part read stops at the section that reached the maximum; maximum 0 reads the head.
TEST_F(VarRecordTest, PartReadsNoSectionPastTheMaximum) {
  std::string record = Record(3017, 4);
  DataReference head = Add(record);
  const struct {
    uint16_t maximum;
    int sections_read;
  } cases[] = {{0, 1}, {100, 1}, {378, 1}, {379, 2}, {1132, 3}, {1133, 4}, {3017, 8}, {65535, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maximum);
    FaultPlatform os;
    ScopedOs scoped(os);
    std::string out(3017, 'x');
    uint16_t count = 99;
    GetVarRecordPart(*store_, head, out.data(), c.maximum, &count);
    ASSERT_TRUE(StoreOk) << StoreError;
    size_t expected = std::min<size_t>(c.maximum, 3017);
    EXPECT_EQ(count, expected);
    EXPECT_EQ(out.substr(0, expected), record.substr(0, expected));
    EXPECT_EQ(out.substr(expected), std::string(3017 - expected, 'x'));
    EXPECT_EQ(os.Calls(Op::kRead), c.sections_read);
  }
}

// The scan of a raw data file: free and continuation sections skipped, heads in section
// order, an empty record told from the end, and the end reported as count 0 with OK
// status although the file ends with free sections.
TEST_F(VarRecordTest, ScanReturnsTheRecordsInHeadOrder) {
  std::vector<std::string> records = {Record(500, 1), Record(10, 2),  Record(800, 3),
                                      Record(0, 4),   Record(100, 5), Record(1000, 6)};
  std::vector<DataReference> heads;
  for (const auto& r : records) heads.push_back(Add(r));
  ASSERT_EQ(heads, (std::vector<DataReference>{2, 3, 6, 7, 8, 11}));
  DeleteVarRecord(*store_, 3);
  DeleteVarRecord(*store_, 11);  // the file now ends with three free sections
  ASSERT_TRUE(StoreOk);
  CloseStore(store_);

  StoreFile file;
  AssignStoreFile(file, dir_ / "VAR.DAT");
  OpenFile(file, false);
  ASSERT_TRUE(StoreOk);
  int32_t position = 0;
  std::string out(3017, 'x');
  for (int i : {0, 2, 3, 4}) {
    SCOPED_TRACE(i);
    uint16_t count = 0;
    const int32_t before = position;
    ReadNextVarRecord(file, L, &position, true, out.data(), &count);  // measure only
    ASSERT_TRUE(StoreOk) << StoreError;
    EXPECT_EQ(count, records[static_cast<size_t>(i)].size());
    EXPECT_EQ(position, before);
    ReadNextVarRecord(file, L, &position, false, out.data(), &count);
    ASSERT_TRUE(StoreOk) << StoreError;
    EXPECT_EQ(position, heads[static_cast<size_t>(i)]);
    EXPECT_EQ(out.substr(0, count), records[static_cast<size_t>(i)]);
  }
  for (bool skip : {true, false}) {
    uint16_t count = 7;
    ReadNextVarRecord(file, L, &position, skip, out.data(), &count);
    EXPECT_TRUE(StoreOk) << StoreError;
    EXPECT_EQ(count, 0);
    EXPECT_EQ(position, 8);
  }
  // A partial section at the end of the file holds no record.
  CloseFile(file);
  std::string bytes = ReadWholeFile(dir_ / "VAR.DAT");
  WriteWholeFile(dir_ / "VAR.DAT", bytes + std::string(100, '\0'));
  OpenFile(file, false);
  uint16_t count = 7;
  ReadNextVarRecord(file, L, &position, false, out.data(), &count);
  EXPECT_TRUE(StoreOk) << StoreError;
  EXPECT_EQ(count, 0);
  CloseFile(file);
}

// Damaged chains end every walk with 10190: a loop, a link past the last section, a link
// below section 1 (0 itself ends a chain), a length word larger than its section holds.
// A delete frees nothing of such a chain.
TEST_F(VarRecordTest, DamagedChainsEndEveryWalkWithAnError) {
  std::string record = Record(800, 7);  // sections 1 and 2 continue head 3
  ASSERT_EQ(Add(record), 3);
  Add(Record(30, 8));  // section 4
  CloseStore(store_);
  const std::string sound = ReadWholeFile(dir_ / "VAR.DAT");
  auto with = [&](size_t offset, int32_t value, int width = 4) {
    std::string bytes = sound;
    auto* p = reinterpret_cast<unsigned char*>(bytes.data()) + offset;
    if (width == 4) PutInt32(p, value);
    if (width == 2) PutInt16(p, static_cast<int16_t>(value));
    return bytes;
  };
  const struct {
    const char* what;
    std::string file;
  } damage[] = {
      {"loop", with(1 * L + L - 4, 2)},           // last continuation links back
      {"self loop", with(2 * L + L - 4, 2)},      // first continuation links to itself
      {"past the end", with(2 * L + L - 4, 99)},  // beyond the sections given out
      {"below 1", with(3 * L + L - 4, -5)},       // the head links to no section
      {"head too long", with(3 * L + L - 6, 379, 2)},
      {"continuation too long", with(1 * L + L - 6, 378, 2)},
  };
  for (const auto& d : damage) {
    SCOPED_TRACE(d.what);
    WriteWholeFile(dir_ / "VAR.DAT", d.file);
    OpenStore(store_, name_);
    ASSERT_TRUE(StoreOk) << StoreError;
    uint16_t length = 0;
    VarRecordLength(*store_, 3, &length);
    EXPECT_EQ(StoreError, kErrDamagedStore);
    std::string out(65535, '\0');
    uint16_t count = 5;
    GetVarRecord(*store_, 3, out.data(), &count);
    EXPECT_EQ(StoreError, kErrDamagedStore);
    EXPECT_EQ(count, 0);
    DeleteVarRecord(*store_, 3);
    EXPECT_EQ(StoreError, kErrDamagedStore);
    EXPECT_EQ(store_->keys[0].free_count, 0);
    EXPECT_EQ(store_->keys[0].free_head, -1);
    CloseStore(store_);
    // The damage leaves the store to be rebuilt.
    EXPECT_EQ(ReadWholeFile(dir_ / "VAR.DAT")[20], 1);

    StoreFile file;
    AssignStoreFile(file, dir_ / "VAR.DAT");
    OpenFile(file, false);
    int32_t position = 0;
    ReadNextVarRecord(file, L, &position, false, out.data(), &count);
    EXPECT_EQ(StoreError, kErrDamagedStore);
    EXPECT_EQ(position, 0);
    CloseFile(file);
  }
}

// A store whose sections do not fit the SectionBuffer is refused, not written past it.
TEST_F(VarRecordTest, SectionsLargerThanTheBufferAreRefused) {
  FreeSectionBuffer();
  DataReference reference = 0;
  std::string record = Record(10, 1);
  AddVarRecord(*store_, &reference, record.data(), 10);
  EXPECT_EQ(StoreError, kErrRebuildNoHeap);
  ASSERT_TRUE(AllocSectionBuffer(L - 1));
  uint16_t count = 0;
  GetVarRecord(*store_, 1, record.data(), &count);
  EXPECT_EQ(StoreError, kErrRebuildNoHeap);
  EXPECT_EQ(store_->keys[0].allocated, 0);
}

}  // namespace
}  // namespace dorvik
