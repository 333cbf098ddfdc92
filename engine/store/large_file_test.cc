// A data file whose sections lie beyond 4 GiB: a store whose header says 11 184 811
// sections are given out (the file made that long, sparse, so that it takes no space),
// then records added, read, changed, deleted and added again past 4 GiB, keys pointing
// to them, the store closed and opened again and checked. While the files floor gives
// file sizes in 32 bits (files of at most 2 GiB), the same store must be refused with an
// error, with nothing written anywhere (never at a position that wrapped around).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/base/status.h"
#include "engine/data/data_file.h"
#include "engine/files/files.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "engine/records/section_buffer.h"
#include "engine/records/var_records.h"
#include "engine/shared/startup.h"
#include "engine/store/store.h"
#include "engine/store/store_check.h"
#include "gtest/gtest.h"
#include "platform/heap.h"
#include "platform/test_support.h"

namespace dorvik {
namespace {

using testing_support::TempDir;

// The type in which the files floor gives a file's size: files grow past 2 GiB once it
// is wider than 32 bits (positions alone are not enough: the size bounds the sections
// that a store may give out).
template <typename File, typename Size>
Size SizeOf(void (*)(File&, Size*));
using FileSizeType = decltype(SizeOf(&FileSize));
constexpr bool kWidePositions = std::numeric_limits<FileSizeType>::max() > INT32_MAX;

constexpr int32_t kL = 384;
// The first section past 4 GiB is the next one given out.
constexpr int32_t kGivenOut = static_cast<int32_t>((int64_t{1} << 32) / kL);
static_assert(int64_t{kGivenOut + 1} * kL >= (int64_t{1} << 32));

class LargeFileTest : public ::testing::Test {
 public:
  void SetUp() override {
    EngineStartup();
    ASSERT_GE(CreatePagePool(static_cast<int32_t>(platform::HeapFree() - 64 * 2456)), 8);
    ASSERT_TRUE(AllocSectionBuffer(kL));
    name_ = dir_ / "BIG";
  }
  void TearDown() override {
    EngineShutdown();
    ReleasePagePool();
    FreeSectionBuffer();
  }

  // count bytes of a file at offset, or fewer where it ends.
  static std::string BytesAt(const std::string& path, int64_t offset, size_t count) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
  }

  std::vector<uint8_t> Record(size_t length, uint8_t fill) {
    std::vector<uint8_t> bytes(length, fill);
    PutInt32(bytes.data(), 0);  // a record begins with a 32-bit zero
    return bytes;
  }

  TempDir dir_;
  std::string name_;
};

// A data file that has reached 2 GiB (sparse, its header giving out every section below
// it): an add fails as a short write (10075), FileLimitReached says why, and nothing is
// written past the end.
TEST_F(LargeFileTest, AFileAtTwoGibibytesRefusesToGrowAndSaysWhy) {
  if (kWidePositions) GTEST_SKIP() << "files grow past 2 GiB";
  KeyTable keys{};
  keys[0] = KeySpec{10, 0};
  RecordStore* store = nullptr;
  MakeStore(store, name_, kL, 1, keys);
  ASSERT_TRUE(StoreOk) << StoreError;
  CloseStore(store);
  ASSERT_TRUE(StoreOk) << StoreError;
  const int32_t last = static_cast<int32_t>((int64_t{1} << 31) / kL) - 1;  // ends below 2 GiB
  const std::string data = name_ + ".DAT";
  {
    std::fstream file(data, std::ios::binary | std::ios::in | std::ios::out);
    unsigned char given_out[4];
    PutInt32(given_out, last);
    file.seekp(8);
    file.write(reinterpret_cast<const char*>(given_out), 4);
    ASSERT_TRUE(file.good());
  }
  std::filesystem::resize_file(data, static_cast<uintmax_t>(int64_t{last + 1} * kL));
  const auto size_before = std::filesystem::file_size(data);
  OpenStore(store, name_);
  ASSERT_TRUE(StoreOk) << StoreError;
  FileLimitReached = false;
  std::vector<uint8_t> record = Record(100, 'r');
  DataReference reference = 0;
  AddVarRecord(*store, &reference, record.data(), static_cast<uint16_t>(record.size()));
  EXPECT_FALSE(StoreOk);
  EXPECT_EQ(StoreError, kErrShortWrite);
  EXPECT_TRUE(FileLimitReached);
  ResetStoreStatus();
  CloseStore(store);
  EXPECT_EQ(std::filesystem::file_size(data), size_before);
  FileLimitReached = false;
}

TEST_F(LargeFileTest, SectionsBeyondFourGibibytes) {
  KeyTable keys{};
  keys[0] = KeySpec{10, 0};
  RecordStore* store = nullptr;
  MakeStore(store, name_, kL, 1, keys);
  ASSERT_TRUE(StoreOk) << StoreError;
  DataReference low = 0;
  std::vector<uint8_t> first = Record(500, 'a');
  AddVarRecord(*store, &low, first.data(), static_cast<uint16_t>(first.size()));
  ASSERT_TRUE(StoreOk) << StoreError;
  AddKey(*store, 1, low, "LOW");
  CloseStore(store);
  ASSERT_TRUE(StoreOk) << StoreError;

  // The header gives out every section up to 4 GiB; the file reaches that far, sparse.
  const std::string data = name_ + ".DAT";
  {
    std::fstream file(data, std::ios::binary | std::ios::in | std::ios::out);
    unsigned char given_out[4];
    PutInt32(given_out, kGivenOut);
    file.seekp(8);
    file.write(reinterpret_cast<const char*>(given_out), 4);
    ASSERT_TRUE(file.good());
  }
  std::filesystem::resize_file(data, static_cast<uintmax_t>(int64_t{kGivenOut + 1} * kL));
  const std::string low_sections = BytesAt(data, kL, 3 * kL);
  const auto size_before = std::filesystem::file_size(data);

  OpenStore(store, name_);
  std::vector<uint8_t> far = Record(1000, 'z');  // three sections
  DataReference reference = 0;
  if (StoreOk) AddVarRecord(*store, &reference, far.data(), static_cast<uint16_t>(far.size()));

  if (!kWidePositions) {
    // Files of at most 2 GiB: refused with an error, and nothing written past the
    // header's sections or over the first ones.
    EXPECT_FALSE(StoreOk);
    EXPECT_NE(StoreError, 0);
    if (store != nullptr) {
      ResetStoreStatus();
      CloseStore(store);
    }
    EXPECT_EQ(std::filesystem::file_size(data), size_before);
    EXPECT_EQ(BytesAt(data, kL, 3 * kL), low_sections);
    EXPECT_EQ(BytesAt(data, int64_t{kGivenOut + 1} * kL - 16, 64), std::string(16, '\0'));
    GTEST_SKIP() << "the files floor gives 32-bit file sizes: a data file ends at 2 GiB";
  }

  ASSERT_TRUE(StoreOk) << StoreError;
  EXPECT_GT(int64_t{reference} * kL, int64_t{1} << 32);
  AddKey(*store, 1, reference, "FAR");
  ASSERT_TRUE(StoreOk) << StoreError;
  std::vector<uint8_t> back(65535);
  uint16_t count = 0;
  GetVarRecord(*store, reference, back.data(), &count);
  ASSERT_TRUE(StoreOk) << StoreError;
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + count), far);

  // A section changed in place, then the record deleted and added again from the free
  // chain, whose links now lie past 4 GiB.
  std::vector<uint8_t> section(kL);
  GetRecord(*store, reference, section.data());
  ASSERT_TRUE(StoreOk) << StoreError;
  section[7] = 'Q';
  PutRecord(*store, reference, section.data());
  ASSERT_TRUE(StoreOk) << StoreError;
  GetVarRecord(*store, reference, back.data(), &count);
  EXPECT_EQ(back[7], 'Q');
  DeleteKey(*store, 1, reference, "FAR");
  DeleteVarRecord(*store, reference);
  ASSERT_TRUE(StoreOk) << StoreError;
  EXPECT_EQ(store->DataDescriptor().free_count, 3);
  EXPECT_EQ(CheckStore(*store), std::vector<std::string>{});
  DataReference again = 0;
  AddVarRecord(*store, &again, far.data(), static_cast<uint16_t>(far.size()));
  ASSERT_TRUE(StoreOk) << StoreError;
  EXPECT_GT(int64_t{again} * kL, int64_t{1} << 32);
  EXPECT_EQ(store->DataDescriptor().allocated, kGivenOut + 3) << "the free sections reused";
  AddKey(*store, 1, again, "FAR");
  CloseStore(store);
  ASSERT_TRUE(StoreOk) << StoreError;

  OpenStore(store, name_);
  ASSERT_TRUE(StoreOk) << StoreError;
  EXPECT_EQ(CheckStore(*store), std::vector<std::string>{});
  GetVarRecord(*store, again, back.data(), &count);
  ASSERT_TRUE(StoreOk) << StoreError;
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + count), far);
  DataReference found = 0;
  std::string key;
  RewindKey(*store, 1);
  NextKey(*store, 1, found, key);
  EXPECT_EQ(key, "FAR");
  EXPECT_EQ(found, again);
  NextKey(*store, 1, found, key);
  EXPECT_EQ(key, "LOW");
  EXPECT_EQ(found, low);
  CloseStore(store);
  EXPECT_GT(std::filesystem::file_size(data), uintmax_t{1} << 32);
}

}  // namespace
}  // namespace dorvik
