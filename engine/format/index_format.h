// The bytes of the index file.
//
// The index file is an array of index sections; each section holds one page slot per
// key, in key order, so page p of key k lies at p * section length + key offset of k.
// Section 0 holds the key headers, each at the start of its key's slot. A free page holds
// the free link (int32 at offset 0: the next free page, -1 at the end of the chain).
//
// Key header (26 bytes):
//   0  int32  head of the free-page chain (-1 when empty)
//   4  int32  pages on the free chain
//   8  int32  pages allocated (highest page number ever given out)
//  12  int32  slot length, 62 * (L + 9) + 6
//  16  int32  root page (0 = empty tree)
//  20  byte   duplicates allowed
//  21  byte   not used
//  22  int32  entries in the tree
// The data file header (data_format.h) shares bytes 0..15, counting sections.
//
// Page on disk (packed):            Page in a buffer (full capacity, 2424 bytes):
//   0  int16  item count n (1..62)    0  int16  item count
//   2  int32  leftmost child          2  int32  leftmost child
//   6  n items of L + 9 bytes         6  62 item slots of 39 bytes
// Item: 0 int32 data reference, 4 int32 child page, 8 length byte and L characters.
#pragma once

#include <cstdint>
#include <cstring>

#include "engine/base/bytes.h"

namespace dorvik {

inline constexpr int kMaxKeyLength = 30;
inline constexpr int kMaxKeys = 10;
inline constexpr int kPageItems = 62;
inline constexpr int kMinPageItems = 31;
inline constexpr int kItemSlot = kMaxKeyLength + 9;                // 39
inline constexpr int kPageImageSize = 6 + kPageItems * kItemSlot;  // 2424
inline constexpr int kPathLevels = 8;
static_assert(kPageImageSize == 2424);

// Offsets within a key header.
inline constexpr int kKeyFreeHead = 0;
inline constexpr int kKeyFreeCount = 4;
inline constexpr int kKeyAllocated = 8;
inline constexpr int kKeySlotLength = 12;
inline constexpr int kKeyRoot = 16;
inline constexpr int kKeyDuplicates = 20;
inline constexpr int kKeyUnused = 21;
inline constexpr int kKeyEntries = 22;
inline constexpr int kKeyHeaderSize = 26;

// A key header as its fields.
struct KeyHeader {
  int32_t free_head = -1;
  int32_t free_count = 0;
  int32_t allocated = 0;
  int32_t slot_length = 0;
  int32_t root = 0;
  bool duplicates = false;
  int32_t entries = 0;
};

inline void EncodeKeyHeader(const KeyHeader& header, unsigned char* out) {
  PutInt32(out + kKeyFreeHead, header.free_head);
  PutInt32(out + kKeyFreeCount, header.free_count);
  PutInt32(out + kKeyAllocated, header.allocated);
  PutInt32(out + kKeySlotLength, header.slot_length);
  PutInt32(out + kKeyRoot, header.root);
  out[kKeyDuplicates] = header.duplicates ? 1 : 0;
  out[kKeyUnused] = 0;
  PutInt32(out + kKeyEntries, header.entries);
}

inline KeyHeader DecodeKeyHeader(const unsigned char* in) {
  KeyHeader header;
  header.free_head = GetInt32(in + kKeyFreeHead);
  header.free_count = GetInt32(in + kKeyFreeCount);
  header.allocated = GetInt32(in + kKeyAllocated);
  header.slot_length = GetInt32(in + kKeySlotLength);
  header.root = GetInt32(in + kKeyRoot);
  header.duplicates = in[kKeyDuplicates] != 0;
  header.entries = GetInt32(in + kKeyEntries);
  return header;
}

// The link a free page (or a free data section) holds at its offset 0.
inline constexpr int kFreeLinkSize = 4;
inline int32_t DecodeFreeLink(const unsigned char* in) {
  return GetInt32(in);
}
inline void EncodeFreeLink(int32_t next, unsigned char* out) {
  PutInt32(out, next);
}

// Offsets within a page and an item.
inline constexpr int kPageCount = 0;
inline constexpr int kPageLeftChild = 2;
inline constexpr int kPageItemsStart = 6;
inline constexpr int kItemReference = 0;
inline constexpr int kItemChild = 4;
inline constexpr int kItemKey = 8;

inline constexpr int32_t SlotLength(int key_length) {
  return 62 * (key_length + 9) + 6;
}
static_assert(SlotLength(30) == 2424 && SlotLength(1) == 626 && SlotLength(20) == 1804);

// The key length whose slot length is slot_length, or 0 when there is none.
inline int KeyLengthOfSlot(int32_t slot_length) {
  // V = (S * 10000 - 60000) div 62 - 90000 must be a multiple of 10000 between 10000 and
  // 300000. It is computed in 64 bits: in 32 bits a huge stored value could wrap onto a
  // valid one and make a page read far larger than a page buffer.
  int64_t v = (int64_t{slot_length} * 10000 - 60000) / 62 - 90000;
  if (v < 10000 || v > 300000 || v % 10000 != 0) return 0;
  return static_cast<int>(v / 10000);
}

// Accessors of a page image in a buffer (the full-capacity layout).
struct PageImage {
  unsigned char* bytes;

  int16_t Count() const { return GetInt16(bytes + kPageCount); }
  void SetCount(int n) { PutInt16(bytes + kPageCount, static_cast<int16_t>(n)); }
  int32_t LeftChild() const { return GetInt32(bytes + kPageLeftChild); }
  void SetLeftChild(int32_t page) { PutInt32(bytes + kPageLeftChild, page); }
  // Item i, 1..62.
  unsigned char* Item(int i) const { return bytes + kPageItemsStart + kItemSlot * (i - 1); }
  int32_t Reference(int i) const { return GetInt32(Item(i) + kItemReference); }
  void SetReference(int i, int32_t ref) { PutInt32(Item(i) + kItemReference, ref); }
  int32_t Child(int i) const { return GetInt32(Item(i) + kItemChild); }
  void SetChild(int i, int32_t page) { PutInt32(Item(i) + kItemChild, page); }
  // Child reference 0 is the leftmost child, i >= 1 the child of item i.
  int32_t ChildAt(int i) const { return i == 0 ? LeftChild() : Child(i); }
  void SetChildAt(int i, int32_t page) {
    if (i == 0) {
      SetLeftChild(page);
    } else {
      SetChild(i, page);
    }
  }
  const unsigned char* Key(int i) const { return Item(i) + kItemKey; }  // length byte first
  unsigned char* MutableKey(int i) { return Item(i) + kItemKey; }
};

// Moves items 2..n from their 39-byte places to their packed places (L + 9 bytes each).
inline void PackPage(unsigned char* image, int key_length) {
  int n = GetInt16(image + kPageCount);
  if (key_length == kMaxKeyLength || n < 2) return;
  if (n > kPageItems) n = kPageItems;
  int item = key_length + 9;
  for (int i = 2; i <= n; ++i) {
    std::memmove(image + kPageItemsStart + item * (i - 1),
                 image + kPageItemsStart + kItemSlot * (i - 1), static_cast<size_t>(item));
  }
}

// Moves items n..2 from their packed places to their 39-byte places.
inline void UnpackPage(unsigned char* image, int key_length) {
  int n = GetInt16(image + kPageCount);
  if (key_length == kMaxKeyLength || n < 2) return;
  if (n > kPageItems) n = kPageItems;
  int item = key_length + 9;
  for (int i = n; i >= 2; --i) {
    std::memmove(image + kPageItemsStart + kItemSlot * (i - 1),
                 image + kPageItemsStart + item * (i - 1), static_cast<size_t>(item));
  }
}

}  // namespace dorvik
