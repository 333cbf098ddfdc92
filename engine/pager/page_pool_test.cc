#include "engine/pager/page_pool.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/base/status.h"
#include "engine/shared/startup.h"
#include "engine/store/store.h"
#include "gtest/gtest.h"
#include "platform/fault_platform.h"
#include "platform/heap.h"
#include "platform/test_support.h"

namespace dorvik {
namespace {

using platform::FaultPlatform;
using platform::Op;
using platform::ScopedOs;
using testing_support::ReadWholeFile;
using testing_support::TempDir;

TEST(IndexLayoutTest, SlotLengthsAndKeyLengthsFromThem) {
  EXPECT_EQ(SlotLength(30), 2424);
  EXPECT_EQ(SlotLength(1), 626);
  for (int length = 1; length <= 30; ++length) {
    EXPECT_EQ(KeyLengthOfSlot(SlotLength(length)), length);
    EXPECT_EQ(KeyLengthOfSlot(SlotLength(length) + 1), 0);
  }
  EXPECT_EQ(KeyLengthOfSlot(2425), 0);
  EXPECT_EQ(KeyLengthOfSlot(0), 0);
  EXPECT_EQ(KeyLengthOfSlot(-1), 0);
  EXPECT_EQ(KeyLengthOfSlot(SlotLength(31)), 0);
}

TEST(IndexLayoutTest, PackAndUnpackMoveItemsBetweenTheirPlaces) {
  const int length = 5;  // items of 14 bytes on disk
  unsigned char image[kPageImageSize];
  for (int i = 0; i < kPageImageSize; ++i) image[i] = static_cast<unsigned char>(i * 13);
  PageImage page{image};
  page.SetCount(3);
  unsigned char items[3][14];
  for (int i = 1; i <= 3; ++i) std::memcpy(items[i - 1], page.Item(i), 14);
  PackPage(image, length);
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(std::memcmp(image + 6 + 14 * (i - 1), items[i - 1], 14), 0);
  UnpackPage(image, length);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(std::memcmp(page.Item(i), items[i - 1], 14), 0);
  // Nothing moves for one item, or for keys of length 30.
  unsigned char copy[kPageImageSize];
  std::memcpy(copy, image, sizeof copy);
  PackPage(image, 30);
  EXPECT_EQ(std::memcmp(copy, image, sizeof copy), 0);
  page.SetCount(1);
  std::memcpy(copy, image, sizeof copy);
  PackPage(image, length);
  EXPECT_EQ(std::memcmp(copy, image, sizeof copy), 0);
}

class PagePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineStartup();
    KeyTable keys{};
    keys[0] = KeySpec{20, 1};
    keys[1] = KeySpec{5, 0};
    keys[2] = KeySpec{30, 1};
    MakeStore(store_, dir_ / "POOL", 64, 3, keys);
    ASSERT_TRUE(StoreOk) << StoreError;
  }
  void TearDown() override {
    if (store_ != nullptr) CloseStore(store_);
    EngineShutdown();
    ReleasePagePool();
  }
  // Fills a page with n items whose keys are "K<i>" and references i.
  static void Fill(PageBuffer* buffer, int n, int key_length) {
    PageImage page = buffer->Page();
    page.SetCount(n);
    page.SetLeftChild(0);
    for (int i = 1; i <= n; ++i) {
      page.SetReference(i, 1000 + i);
      page.SetChild(i, 0);
      std::string key = "K" + std::to_string(i);
      key.resize(std::min<size_t>(key.size(), static_cast<size_t>(key_length)));
      unsigned char* k = page.MutableKey(i);
      k[0] = static_cast<unsigned char>(key.size());
      std::copy(key.begin(), key.end(), k + 1);  // after the length byte, no terminator
    }
  }
  TempDir dir_;
  RecordStore* store_ = nullptr;
};

TEST_F(PagePoolTest, SizingFloorOfEightBuffers) {
  int64_t before = platform::SetHeapFigure(100000);
  // The contact layer's rule: F - 19648 * (F div 153600 + 1).
  EXPECT_EQ(CreatePagePool(100000 - 19648), 8);
  ReleasePagePool();
  EXPECT_EQ(platform::HeapFree(), 100000);
  platform::SetHeapFigure(200000);
  EXPECT_EQ(CreatePagePool(200000 - 19648 * 2), 16);
  ReleasePagePool();
  // Room for only 7 buffers: 10000 and nothing kept.
  platform::SetHeapFigure(100000);
  EXPECT_EQ(CreatePagePool(100000 - 7 * 2456 - 2451 + 1), 7);
  EXPECT_FALSE(StoreOk);
  EXPECT_EQ(StoreError, kErrPagePool);
  EXPECT_EQ(PagePoolCount(), 0);
  EXPECT_EQ(platform::HeapFree(), 100000);
  platform::SetHeapFigure(before);
  // The default memory figure gives thousands of buffers.
  int64_t f = platform::HeapFree();
  EXPECT_GE(CreatePagePool(static_cast<int32_t>(f - 19648 * (f / 153600 + 1))), 3000);
  ReleasePagePool();
}

TEST_F(PagePoolTest, EvictedDirtyPageIsWrittenWithItsUsedBytesOnlyAndReadsBackEqual) {
  ASSERT_EQ(CreatePagePool(static_cast<int32_t>(platform::HeapFree() - 8 * 2456)), 8);
  int32_t page = 0;
  PageBuffer* buffer = NewPage(*store_, 1, &page);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(page, 1);
  Fill(buffer, 3, 20);
  MarkPageDirty(buffer);
  std::string before(reinterpret_cast<char*>(buffer->image.data()), 6 + 3 * 39);
  std::string index_before = ReadWholeFile(dir_ / "POOL.IX");
  FaultPlatform os;
  ScopedOs scoped(os);
  // Eight other pages push it out of the pool.
  for (int i = 0; i < 8; ++i) {
    int32_t other = 0;
    ASSERT_NE(NewPage(*store_, 2, &other), nullptr);
  }
  // Apart from the fills of new index sections, one write: the page, 3 items of 29 bytes.
  std::vector<uint32_t> page_writes;
  for (uint32_t size : os.WriteSizes()) {
    if (size != 1024 && size != 5102 % 1024) page_writes.push_back(size);
  }
  EXPECT_EQ(page_writes, std::vector<uint32_t>{6 + 3 * 29});
  std::string index = ReadWholeFile(dir_ / "POOL.IX");
  int32_t section = store_->index_section_length;
  std::string slot = index.substr(static_cast<size_t>(section), 6 + 3 * 29);
  EXPECT_EQ(slot.substr(0, 2), std::string("\x03\x00", 2));
  EXPECT_EQ(slot.substr(6, 4), std::string("\xE9\x03\x00\x00", 4));  // reference 1001
  EXPECT_EQ(slot.substr(6 + 29 + 8, 3), "\x02K2");
  // Bytes past the used ones keep what the slot held.
  EXPECT_EQ(index.substr(static_cast<size_t>(section) + 6 + 3 * 29, 100),
            index_before.substr(static_cast<size_t>(section) + 6 + 3 * 29, 100));
  PageBuffer* back = GetPage(*store_, 1, 1);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back->image.data()), 6), before.substr(0, 6));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(std::memcmp(back->Page().Item(i), before.data() + 6 + 39 * (i - 1), 29), 0);
  }
}

TEST_F(PagePoolTest, KeyOfLength30IsStoredUnpacked) {
  ASSERT_GE(CreatePagePool(0), 8);
  int32_t page = 0;
  PageBuffer* buffer = NewPage(*store_, 3, &page);
  ASSERT_NE(buffer, nullptr);
  Fill(buffer, 2, 30);
  std::string image(reinterpret_cast<char*>(buffer->image.data()), 6 + 2 * 39);
  MarkPageDirty(buffer);
  FlushIndex(*store_, false);
  ASSERT_TRUE(StoreOk);
  std::string index = ReadWholeFile(dir_ / "POOL.IX");
  EXPECT_EQ(index.substr(static_cast<size_t>(store_->index_section_length) +
                             static_cast<size_t>(store_->keys[3].key_offset),
                         6 + 2 * 39),
            image);
}

TEST_F(PagePoolTest, FreedPagesGoToTheirOwnKeyOnly) {
  ASSERT_GE(CreatePagePool(0), 8);
  int32_t page = 0;
  std::string index = ReadWholeFile(dir_ / "POOL.IX");
  const int32_t section = store_->index_section_length;
  EXPECT_EQ(index.size(), static_cast<size_t>(section));
  // The first page of any key appends section 1; another key's first page does not.
  ASSERT_NE(NewPage(*store_, 1, &page), nullptr);
  EXPECT_EQ(ReadWholeFile(dir_ / "POOL.IX").size(), 2u * section);
  ASSERT_NE(NewPage(*store_, 2, &page), nullptr);
  EXPECT_EQ(page, 1);
  EXPECT_EQ(ReadWholeFile(dir_ / "POOL.IX").size(), 2u * section);
  PageBuffer* seven = nullptr;
  for (int i = 2; i <= 7; ++i) {
    seven = NewPage(*store_, 2, &page);
    ASSERT_NE(seven, nullptr);
  }
  EXPECT_EQ(page, 7);
  EXPECT_EQ(ReadWholeFile(dir_ / "POOL.IX").size(), 8u * section);
  PageBuffer* three = GetPage(*store_, 2, 3);
  ASSERT_NE(three, nullptr);
  FreePage(three);
  ASSERT_TRUE(StoreOk);
  seven = GetPage(*store_, 2, 7);
  FreePage(seven);
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(store_->keys[2].free_head, 7);
  EXPECT_EQ(store_->keys[2].free_count, 2);
  index = ReadWholeFile(dir_ / "POOL.IX");
  EXPECT_EQ(index.substr(7u * section + store_->keys[2].key_offset, 4),
            std::string("\x03\0\0\0", 4));
  // Key 1 grows instead of taking key 2's free pages.
  ASSERT_NE(NewPage(*store_, 1, &page), nullptr);
  EXPECT_EQ(page, 2);
  EXPECT_FALSE(store_->keys[1].allocated_from_free);
  ASSERT_NE(NewPage(*store_, 2, &page), nullptr);
  EXPECT_EQ(page, 7);
  EXPECT_TRUE(store_->keys[2].allocated_from_free);
  EXPECT_EQ(store_->keys[2].free_head, 3);
  ASSERT_NE(NewPage(*store_, 2, &page), nullptr);
  EXPECT_EQ(page, 3);
  EXPECT_EQ(store_->keys[2].free_head, -1);
  ASSERT_NE(NewPage(*store_, 2, &page), nullptr);
  EXPECT_EQ(page, 8);
  EXPECT_EQ(ReadWholeFile(dir_ / "POOL.IX").size(), 9u * section);
}

TEST_F(PagePoolTest, RingOrderOfReuse) {
  ASSERT_EQ(CreatePagePool(static_cast<int32_t>(platform::HeapFree() - 8 * 2456)), 8);
  std::vector<const PageBuffer*> fresh = PoolRingOrder();
  ASSERT_EQ(fresh.size(), 8u);
  // New pages take the buffers from the head in ring order.
  std::vector<PageBuffer*> pages;
  for (int i = 1; i <= 8; ++i) {
    int32_t page = 0;
    pages.push_back(NewPage(*store_, 1, &page));
    EXPECT_EQ(pages.back(), fresh[static_cast<size_t>(i - 1)]);
    Fill(pages.back(), 1, 20);
  }
  // Ring from the head: pages 1..8, page 1 least recently used. A hit on page 1 makes it
  // the most recently used, so the head moves on.
  EXPECT_EQ(GetPage(*store_, 1, 1), pages[0]);
  EXPECT_EQ(PoolRingOrder().front(), pages[1]);
  EXPECT_EQ(PoolRingOrder().back(), pages[0]);
  // A hit in the middle moves that buffer to the most recently used end.
  EXPECT_EQ(GetPage(*store_, 1, 5), pages[4]);
  std::vector<const PageBuffer*> expected = {pages[1], pages[2], pages[3], pages[5],
                                             pages[6], pages[7], pages[0], pages[4]};
  EXPECT_EQ(PoolRingOrder(), expected);
  // Freeing page 6 gathers its buffer at the head; freeing page 3 then gathers both free
  // buffers there, in their ring order (page 6's first), the owned ones after them.
  FreePage(pages[5]);
  expected = {pages[5], pages[1], pages[2], pages[3], pages[6], pages[7], pages[0], pages[4]};
  EXPECT_EQ(PoolRingOrder(), expected);
  FreePage(pages[2]);
  expected = {pages[5], pages[2], pages[1], pages[3], pages[6], pages[7], pages[0], pages[4]};
  EXPECT_EQ(PoolRingOrder(), expected);
  // The following misses reuse the free buffers before any bound one is evicted.
  int32_t page = 0;
  EXPECT_EQ(NewPage(*store_, 2, &page), pages[5]);
  EXPECT_EQ(NewPage(*store_, 2, &page), pages[2]);
  EXPECT_EQ(PoolRingOrder().front(), pages[1]);
  // A release writes the store's buffers and frees them; all free, they keep their order.
  WriteBackPages(*store_, true);
  ASSERT_TRUE(StoreOk);
  expected = {pages[1], pages[3], pages[6], pages[7], pages[0], pages[4], pages[5], pages[2]};
  EXPECT_EQ(PoolRingOrder(), expected);
  for (const PageBuffer* buffer : PoolRingOrder()) EXPECT_EQ(buffer->owner, nullptr);
}

TEST_F(PagePoolTest, FailedReadLeavesNoBufferAnsweringForAPage) {
  ASSERT_GE(CreatePagePool(0), 8);
  int32_t page = 0;
  PageBuffer* buffer = NewPage(*store_, 1, &page);
  Fill(buffer, 2, 20);
  MarkPageDirty(buffer);
  WriteBackPages(*store_, true);
  ASSERT_TRUE(StoreOk);
  {
    FaultPlatform os;
    ScopedOs scoped(os);
    os.FailNth(Op::kRead, 1, platform::kDosAccessDenied);
    EXPECT_EQ(GetPage(*store_, 1, 1), nullptr);
    EXPECT_EQ(StoreError, kErrDos);
  }
  for (const PageBuffer* b : PoolRingOrder()) EXPECT_EQ(b->owner, nullptr);
  PageBuffer* again = GetPage(*store_, 1, 1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Page().Count(), 2);
  // A page the key never had, or an impossible item count, is a damaged index.
  EXPECT_EQ(GetPage(*store_, 1, 2), nullptr);
  EXPECT_EQ(StoreError, kErrDamagedStore);
}

TEST_F(PagePoolTest, FailedEvictionNeverMarksTheStoreClean) {
  ASSERT_EQ(CreatePagePool(static_cast<int32_t>(platform::HeapFree() - 8 * 2456)), 8);
  int32_t page = 0;
  PageBuffer* buffer = NewPage(*store_, 1, &page);
  Fill(buffer, 2, 20);
  MarkPageDirty(buffer);
  {
    FaultPlatform os;
    ScopedOs scoped(os);
    for (int i = 0; i < 7; ++i) ASSERT_NE(NewPage(*store_, 2, &page), nullptr);
    os.FailNth(Op::kWrite, 1, platform::kDosAccessDenied);
    EXPECT_EQ(NewPage(*store_, 2, &page), nullptr);
    EXPECT_EQ(StoreError, kErrDos);
  }
  EXPECT_EQ(GetPage(*store_, 1, 1)->Page().Count(), 0);  // read again from the file
  CloseStore(store_);
  EXPECT_EQ(StoreError, kErrCloseFailed);
  OpenStore(store_, dir_ / "POOL");
  EXPECT_EQ(StoreError, kErrNotClosedProperly);
}

}  // namespace
}  // namespace dorvik
