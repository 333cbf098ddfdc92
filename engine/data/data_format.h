// The bytes of the data file.
//
// The data file is an array of sections of the store's section length (at least 21
// bytes). Section 0 holds the data header; every other section holds a record or, when
// free, the free link (int32 at offset 0: the next free section, -1 at the end of the
// chain; the chain is last in, first out). Record n lies at n * section length.
//
// Data header (21 bytes at offset 0):
//   0  int32  head of the free chain (-1 when empty)
//   4  int32  sections on the free chain
//   8  int32  sections allocated (highest section number ever given out)
//  12  int32  section length
//  16  int32  key count
//  20  byte   modified mark: 1 while the store is open and changed
// The rest of section 0 holds fill bytes.
#pragma once

#include <cstdint>

#include "engine/base/bytes.h"
#include "engine/index/index_format.h"

namespace dorvik {

inline constexpr int kDataFreeHead = 0;
inline constexpr int kDataFreeCount = 4;
inline constexpr int kDataAllocated = 8;
inline constexpr int kDataSectionLength = 12;
inline constexpr int kDataKeyCount = 16;
inline constexpr int kDataModified = 20;
inline constexpr int kDataHeaderSize = 21;
// The counts and the key count, without the mark: what a header write that leaves the
// mark alone covers.
inline constexpr int kDataCountsSize = 20;

// The data header as its fields.
struct DataHeader {
  int32_t free_head = -1;
  int32_t free_count = 0;
  int32_t allocated = 0;
  int32_t section_length = 0;
  int32_t key_count = 0;
  uint8_t modified = 0;
};

inline void EncodeDataHeader(const DataHeader& header, unsigned char* out) {
  PutInt32(out + kDataFreeHead, header.free_head);
  PutInt32(out + kDataFreeCount, header.free_count);
  PutInt32(out + kDataAllocated, header.allocated);
  PutInt32(out + kDataSectionLength, header.section_length);
  PutInt32(out + kDataKeyCount, header.key_count);
  out[kDataModified] = header.modified;
}

inline DataHeader DecodeDataHeader(const unsigned char* in) {
  DataHeader header;
  header.free_head = GetInt32(in + kDataFreeHead);
  header.free_count = GetInt32(in + kDataFreeCount);
  header.allocated = GetInt32(in + kDataAllocated);
  header.section_length = GetInt32(in + kDataSectionLength);
  header.key_count = GetInt32(in + kDataKeyCount);
  header.modified = in[kDataModified];
  return header;
}

}  // namespace dorvik
