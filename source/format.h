// The NUBRIX source database on disk: a data file (".DAT") and an index file (".IXN").
//
// Both files are sequences of records of one fixed size; record n starts at byte
// n x record size. Record 0 is the header, whose first 14 bytes are the SourceHeader
// (little-endian):
//
//   offset 0   4  first free    number of the first deleted record (free chain)
//   offset 4   4  free count    number of deleted records
//   offset 8   4  root          index file: page number of the root, 0 = empty tree
//   offset 12  2  record size   the file's record size in bytes
//
// Data file: record size 251. Records 1 .. (records in the file - 1) are data records;
// the SourceRecord fields the converter reads are length-prefixed texts (see
// kSourceFields) and the second byte of five pairs at 241 .. 250.
//
// Index file: one key of length K (25 here); record size 5 + 60 x (K + 9) = 2045. Record
// n >= 1 is index page n:
//
//   offset 0                      1      item count, 0 .. 60
//   offset 1                      4      child page holding the keys before item 1
//   offset 5 + (i - 1) x (K + 9)  K + 9  item i, i = 1 .. 60
//
// An item: offset 0, 4 bytes, data reference (record number in the data file); offset 4,
// 4 bytes, child page holding the keys between this item and the next (0 = none); offset
// 8, K + 1 bytes, the key (length byte and up to K characters).
#pragma once

#include <cstdint>

#include "platform/bytes.h"

namespace dorvik {

inline constexpr int kSourceHeaderSize = 14;
inline constexpr int kSourceHeaderFirstFree = 0;
inline constexpr int kSourceHeaderFreeCount = 4;
inline constexpr int kSourceHeaderRoot = 8;
inline constexpr int kSourceHeaderRecordSize = 12;
static_assert(kSourceHeaderRecordSize + 2 == kSourceHeaderSize);

// The data file.
inline constexpr int kSourceRecordSize = 251;
inline constexpr int kSourceMinRecordSize = kSourceHeaderSize;

// The index file.
inline constexpr int kSourceKeyLength = 25;
inline constexpr int kSourcePageItems = 60;
inline constexpr int kSourcePageHead = 5;
inline constexpr int kSourcePageItemCount = 0;
inline constexpr int kSourcePageLeftChild = 1;
inline constexpr int kSourceItemReference = 0;
inline constexpr int kSourceItemChild = 4;
inline constexpr int kSourceItemKey = 8;
constexpr int SourceItemSize(int key_length) {
  return key_length + 9;
}
constexpr int SourcePageSize(int key_length) {
  return kSourcePageHead + kSourcePageItems * SourceItemSize(key_length);
}
static_assert(SourceItemSize(kSourceKeyLength) == 34);
static_assert(SourcePageSize(kSourceKeyLength) == 2045);

// A text field of a SourceRecord: offset of its length byte and its capacity.
struct SourceField {
  int offset;
  int capacity;
};
inline constexpr SourceField kSourceFields[] = {
    {4, 15},   {20, 25}, {46, 25}, {72, 40},  {113, 35}, {149, 35},
    {185, 25}, {211, 2}, {214, 9}, {224, 10}, {235, 4},
};
inline constexpr int kSourceFieldCount = 11;
static_assert(sizeof(kSourceFields) / sizeof(kSourceFields[0]) == kSourceFieldCount);
static_assert(kSourceFields[kSourceFieldCount - 1].offset +
                  kSourceFields[kSourceFieldCount - 1].capacity + 1 ==
              240);
// The five single characters: the second byte of each pair at 241 .. 250.
inline constexpr int kSourceFlagOffsets[] = {242, 244, 246, 248, 250};
inline constexpr int kSourceFlagCount = 5;
static_assert(kSourceFlagOffsets[kSourceFlagCount - 1] == kSourceRecordSize - 1);

struct SourceHeader {
  int32_t first_free = 0;
  int32_t free_count = 0;
  int32_t root = 0;
  uint16_t record_size = 0;
};

inline SourceHeader DecodeSourceHeader(const uint8_t* bytes) {
  SourceHeader header;
  header.first_free = platform::GetInt32(bytes + kSourceHeaderFirstFree);
  header.free_count = platform::GetInt32(bytes + kSourceHeaderFreeCount);
  header.root = platform::GetInt32(bytes + kSourceHeaderRoot);
  header.record_size = platform::GetUint16(bytes + kSourceHeaderRecordSize);
  return header;
}

inline void EncodeSourceHeader(const SourceHeader& header, uint8_t* bytes) {
  platform::PutInt32(bytes + kSourceHeaderFirstFree, header.first_free);
  platform::PutInt32(bytes + kSourceHeaderFreeCount, header.free_count);
  platform::PutInt32(bytes + kSourceHeaderRoot, header.root);
  platform::PutUint16(bytes + kSourceHeaderRecordSize, header.record_size);
}

}  // namespace dorvik
