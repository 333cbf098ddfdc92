/*
 * Reads, writes and allocates the fixed-length sections of a store's data file (k = 0) and of each
 * key's part of the index file (k ≥ 1). Each KeyDescriptor holds its free head, free count and
 * allocation count in memory. AllocateSection and FreeSection change these and set header_dirty,
 * and the header writers copy them out to disk. Free sections form a singly linked chain through a
 * link at the start of each section, ended by -1. Every function resets the status first, so
 * StoreOk afterwards tells of that call only.
 */
#include "engine/sections/sections.h"

#include <climits>

#include "engine/base/status.h"
#include "engine/files/files.h"

namespace dorvik {
namespace {

// The file of k and the position of its section `number`.
StoreFile& FileOf(RecordStore& store, int k) {
  return k == 0 ? store.data : store.index;
}

int64_t SectionPosition(const RecordStore& store, int k, int32_t number) {
  const KeyDescriptor& key = store.keys[static_cast<size_t>(k)];
  // A data section n starts at n times the section length, since section 0 is the header. Section
  // 3 of 128-byte sections starts at byte 384.
  return k == 0 ? int64_t{number} * key.slot_length : PagePosition(store, key, number);
}

}  // namespace

KeyHeader KeyHeaderOf(const KeyDescriptor& key) {
  KeyHeader header;
  header.free_head = key.free_head;
  header.free_count = key.free_count;
  header.allocated = key.allocated;
  header.slot_length = key.slot_length;
  header.root = key.root;
  header.duplicates = key.duplicates;
  header.entries = key.entry_count;
  return header;
}

void TakeKeyHeader(const KeyHeader& header, KeyDescriptor& key) {
  key.free_head = header.free_head;
  key.free_count = header.free_count;
  key.allocated = header.allocated;
  key.slot_length = header.slot_length;
  key.root = header.root;
  key.duplicates = header.duplicates;
  key.entry_count = header.entries;
}

DataHeader DataHeaderOf(const RecordStore& store, uint8_t mark) {
  const KeyDescriptor& data = store.keys[0];
  DataHeader header;
  header.free_head = data.free_head;
  header.free_count = data.free_count;
  header.allocated = data.allocated;
  header.section_length = data.slot_length;
  header.key_count = store.key_count;
  header.modified = mark;
  return header;
}

void ReadHeader(RecordStore& store, int k) {
  ResetStoreStatus();
  KeyDescriptor& key = store.keys[static_cast<size_t>(k)];
  if (k == 0) {
    unsigned char bytes[kDataHeaderSize] = {};
    ReadAt(store.data, 0, kDataHeaderSize, bytes);
    if (!StoreOk) return;
    // Only the free chain, the allocation count and the section length are copied into the
    // descriptor. The header's key count and modified mark are not.
    DataHeader header = DecodeDataHeader(bytes);
    key.free_head = header.free_head;
    key.free_count = header.free_count;
    key.allocated = header.allocated;
    key.slot_length = header.section_length;
    return;
  }
  unsigned char bytes[kKeyHeaderSize] = {};
  ReadAt(store.index, key.key_offset, kKeyHeaderSize, bytes);
  if (!StoreOk) return;
  TakeKeyHeader(DecodeKeyHeader(bytes), key);
}

void WriteHeader(RecordStore& store, int k) {
  ResetStoreStatus();
  if (k == 0) {
    unsigned char bytes[kDataHeaderSize] = {};
    EncodeDataHeader(DataHeaderOf(store, 0), bytes);
    // Only the leading kDataCountsSize bytes of the encoded header reach the file.
    WriteAt(store.data, 0, kDataCountsSize, bytes);
    return;
  }
  unsigned char bytes[kKeyHeaderSize] = {};
  const KeyDescriptor& key = store.keys[static_cast<size_t>(k)];
  EncodeKeyHeader(KeyHeaderOf(key), bytes);
  WriteAt(store.index, key.key_offset, kKeyHeaderSize, bytes);
}

void WriteDataHeader(RecordStore& store, uint8_t mark) {
  ResetStoreStatus();
  unsigned char bytes[kDataHeaderSize] = {};
  EncodeDataHeader(DataHeaderOf(store, mark), bytes);
  WriteAt(store.data, 0, kDataHeaderSize, bytes);
}

void WriteModifiedMark(RecordStore& store, uint8_t mark) {
  ResetStoreStatus();
  WriteAt(store.data, kDataModified, 1, &mark);
}

int32_t ReadFreeLink(RecordStore& store, int k, int32_t number) {
  ResetStoreStatus();
  unsigned char link[kFreeLinkSize] = {};
  ReadAt(FileOf(store, k), SectionPosition(store, k, number), kFreeLinkSize, link);
  // The decoded link is returned even when the read failed, so callers test StoreOk before using
  // it.
  return DecodeFreeLink(link);
}

int32_t AllocateSection(RecordStore& store, int k) {
  ResetStoreStatus();
  KeyDescriptor& key = store.keys[static_cast<size_t>(k)];
  if (key.free_head != -1) {
    int32_t number = key.free_head;
    if (number < 1 || number > key.allocated || key.free_count <= 0) {
      // A free chain that points outside the file, or that goes on past its count: a
      // loop, which would hand out one section twice.
      ReportDamage(store);
      return 0;
    }
    int32_t next = ReadFreeLink(store, k, number);
    if (!StoreOk) return 0;
    if (next == number) {
      ReportDamage(store);  // a section that links to itself
      return 0;
    }
    // The head is popped: its link becomes the new head, and allocated_from_free records where the
    // section came from.
    key.free_head = next;
    key.free_count -= 1;
    key.allocated_from_free = true;
    key.header_dirty = true;
    return number;
  }
  // File positions are signed 32-bit: a file cannot grow past 2 GiB.
  int64_t section = k == 0 ? key.slot_length : store.index_section_length;
  // The new section, allocated + 1, ends at (allocated + 2) × section bytes, which may reach 2^31
  // at most. With 1024-byte sections, allocated may be at most 2097150.
  if ((int64_t{key.allocated} + 2) * section > int64_t{INT32_MAX} + 1) {
    SetStoreError(kErrShortWrite);
    return 0;
  }
  key.allocated_from_free = false;
  key.allocated += 1;
  key.header_dirty = true;
  // The index file is extended only when the new count passes the sections it already has.
  if (k != 0 && key.allocated > store.index_sections) {
    // The index file grows by whole sections of fill bytes.
    WriteFill(store.index, int64_t{store.index_sections + 1} * store.index_section_length,
              store.index_section_length);
    if (!StoreOk) {
      // A failed fill takes the count back, so allocated names no section beyond the file.
      // header_dirty stays set.
      key.allocated -= 1;
      return 0;
    }
    store.index_sections += 1;
  }
  return key.allocated;
}

void FreeSection(RecordStore& store, int k, int32_t number) {
  ResetStoreStatus();
  KeyDescriptor& key = store.keys[static_cast<size_t>(k)];
  unsigned char link[kFreeLinkSize];
  // The freed section is pushed onto the chain. Its link to the old head is written before the
  // descriptor changes, so a failed write leaves the chain as it was. Freeing 12 when the head is
  // 7 makes 12 link to 7, and 12 becomes the head.
  EncodeFreeLink(key.free_head, link);
  WriteAt(FileOf(store, k), SectionPosition(store, k, number), kFreeLinkSize, link);
  if (!StoreOk) return;
  key.free_head = number;
  key.free_count += 1;
  key.header_dirty = true;
}

void WriteDataHeaderAndCommit(RecordStore& store) {
  ResetStoreStatus();
  KeyDescriptor& data = store.DataDescriptor();
  // The header is rewritten with mark 0 when its counts changed or the store is not in save mode.
  // The data file is committed in either case.
  if (data.header_dirty || !store.save_mode) {
    data.header_dirty = false;
    WriteDataHeader(store, 0);
    if (!StoreOk) return;
  }
  bool kept = true;
  CommitFile(store.data, SharedAndNetworkActive(store), &kept);
}

}  // namespace dorvik
