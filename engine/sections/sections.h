// The sections of a store's files: the data header and the key headers, section and page
// allocation, and the free chains of the data file and of each key (k = 0 names the data
// file, k >= 1 key k). The page pool builds on this to give out and free index pages.
#pragma once

#include <cstdint>

#include "engine/format/data_format.h"
#include "engine/format/index_format.h"
#include "engine/state/record_store.h"

namespace dorvik {

// The file position of page `page` of key k.
inline int64_t PagePosition(const RecordStore& store, const KeyDescriptor& key, int32_t page) {
  return int64_t{page} * store.index_section_length + key.key_offset;
}

// The header fields of a descriptor, and back (the in-memory flags are left alone).
KeyHeader KeyHeaderOf(const KeyDescriptor& key);
void TakeKeyHeader(const KeyHeader& header, KeyDescriptor& key);
// The data header of the store with the given modified mark.
DataHeader DataHeaderOf(const RecordStore& store, uint8_t mark);

// Reads header k into descriptor k: the data header's counts and section length, or key
// header k (root, duplicates flag and entry count as well).
void ReadHeader(RecordStore& store, int k);
// Writes header k: for k = 0 the data header's counts and key count, leaving the mark
// alone; otherwise key header k.
void WriteHeader(RecordStore& store, int k);
// Writes the whole data header (counts, key count and the given modified mark).
void WriteDataHeader(RecordStore& store, uint8_t mark);
// Writes only the modified mark.
void WriteModifiedMark(RecordStore& store, uint8_t mark);
// Writes the data header with modified mark 0 (when dirty, or always outside save
// mode) and forces the data file to disk.
void WriteDataHeaderAndCommit(RecordStore& store);

// Gives out a section of file k: the head of its free chain, or a new one at the end
// (the index file grows by a whole section of fill bytes). 0 on failure.
int32_t AllocateSection(RecordStore& store, int k);
// Puts section `number` of file k at the head of its free chain (writes its free link).
void FreeSection(RecordStore& store, int k, int32_t number);
// Reads the free link held by section `number` of file k.
int32_t ReadFreeLink(RecordStore& store, int k, int32_t number);

}  // namespace dorvik
