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
#include "engine/format/index_format.h"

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

// --- Variable-length records.
//
// A record of up to 65535 bytes is a chain of sections: one head section, then zero or
// more continuation sections. Every section ends in a six-byte trailer. With section
// length L:
//
// Head section:
//   0      L-6 bytes  the first record bytes (at most L-6)
//   L-6    uint16     record bytes held in this section
//   L-4    int32      first continuation section (0: the record has no more sections)
// Continuation section:
//   0      byte       1 (marks a continuation section)
//   1      L-7 bytes  the next record bytes (at most L-7)
//   L-6    uint16     record bytes held in this section
//   L-4    int32      next continuation section (0: the last section of the record)
//
// The record is the head's bytes followed by each continuation's bytes in chain order;
// every section but the last is full. Payload bytes past the length word are zero. A
// record keeps its own first four bytes zero, so the first int32 of a section tells its
// kind: 0 a head, otherwise a free link (data header) or the continuation mark 1.
inline constexpr int kHeadPayload = 0;
inline constexpr int kContinuationMarkOffset = 0;
inline constexpr int kContinuationPayload = 1;
inline constexpr uint8_t kContinuationMark = 1;
inline constexpr int kSectionTrailerSize = 6;
inline constexpr int kTrailerLength = 0;  // within the trailer: at L-6
inline constexpr int kTrailerNext = 2;    // within the trailer: at L-4
inline constexpr int32_t kMaxVarRecordLength = 65535;

inline constexpr int32_t TrailerOffset(int32_t section_length) {
  return section_length - kSectionTrailerSize;
}
inline constexpr int32_t HeadCapacity(int32_t section_length) {
  return section_length - kSectionTrailerSize;
}
inline constexpr int32_t ContinuationCapacity(int32_t section_length) {
  return section_length - kSectionTrailerSize - kContinuationPayload;
}
// Sections taken by a record of n bytes.
inline constexpr int32_t VarRecordSections(int32_t section_length, int32_t n) {
  int32_t head = HeadCapacity(section_length);
  int32_t piece = ContinuationCapacity(section_length);
  return n <= head ? 1 : 1 + (n - head + piece - 1) / piece;
}

static_assert(kTrailerNext + 4 == kSectionTrailerSize);
static_assert(HeadCapacity(384) == 378 && ContinuationCapacity(384) == 377);
static_assert(VarRecordSections(384, 3017) == 8 && VarRecordSections(384, 379) == 2);
static_assert(VarRecordSections(384, 378) == 1 && VarRecordSections(384, 0) == 1);
// The smallest section (the data header's 21 bytes) still holds a trailer and payload.
static_assert(ContinuationCapacity(kDataHeaderSize) > 0);

// The trailer of a section, read from or written to the bytes at L-6.
struct SectionTrailer {
  uint16_t length = 0;
  int32_t next = 0;
};

inline void EncodeSectionTrailer(const SectionTrailer& trailer, unsigned char* out) {
  platform::PutUint16(out + kTrailerLength, trailer.length);
  PutInt32(out + kTrailerNext, trailer.next);
}

inline SectionTrailer DecodeSectionTrailer(const unsigned char* in) {
  SectionTrailer trailer;
  trailer.length = platform::GetUint16(in + kTrailerLength);
  trailer.next = GetInt32(in + kTrailerNext);
  return trailer;
}

}  // namespace dorvik
