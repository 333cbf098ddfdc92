// The read-only subset of the source-format library: open and close a data file and an
// index file, read a record, get an index page through the page cache, and walk the
// index in key order. The on-disk layout is in format.h.
//
// Every seek, read, write and close is checked at once: a system error, a read that
// delivers no whole record (100) or a write that writes none (101) ends the program in
// SourceFatalError with the file's name and the record number. So do the checks of a
// damaged index: an item count above 60 (1010), a root or child page outside the file
// (1011), a walk that reaches a page twice (1013).
//
// The page cache has 31 buffers reused in least-recently-used order. Page numbers are
// compared as 32-bit values, so index files may have any number of pages, and the path
// of the walk grows with the tree, so trees may have any depth.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "source/format.h"

namespace dorvik {

// How a source file is opened. The converter opens it for reading and writing, and the
// close writes record 0 back as its 14 header bytes followed by zeros. A tool that only
// looks at a database opens it read-only (and shared): nothing is ever written, and a
// file without write permission can be read.
enum class SourceAccess { kReadWrite, kReadOnly };

// An open data file: handle, name, the header's first 14 bytes and the file's size in
// records.
struct SourceDataFile {
  platform::Handle handle = platform::kNoHandle;
  std::string name;
  int32_t record_size = 0;
  SourceAccess access = SourceAccess::kReadWrite;
  SourceHeader header;
  int64_t record_count = 0;
  bool IsOpen() const { return handle != platform::kNoHandle; }
};

// One level of the walk: a page and the index of the item last delivered in it (0: none
// yet, the next descent goes to the page's leftmost child).
struct SourcePathLevel {
  int32_t page = 0;
  int32_t item = 0;
};

// An open index file: the data-file fields, then the walk's state. An empty path means
// no current position.
struct SourceIndexFile {
  SourceDataFile file;
  bool duplicates = false;
  uint8_t key_length = 0;
  int32_t root = 0;
  std::vector<SourcePathLevel> path;
  uint32_t cache_owner = 0;   // identifies this file's pages in the cache
  std::vector<bool> entered;  // pages descended into during the current walk
};

// A page in memory: the page head and 60 items of 34 bytes (the disk layout with a key
// length of 25; shorter keys are widened on reading).
inline constexpr int kSourceMemoryItemSize = SourceItemSize(kSourceKeyLength);
inline constexpr int kSourceMemoryPageSize = SourcePageSize(kSourceKeyLength);
struct SourcePage {
  std::array<uint8_t, kSourceMemoryPageSize> bytes{};
  int ItemCount() const { return bytes[kSourcePageItemCount]; }
  int32_t LeftChild() const { return platform::GetInt32(&bytes[kSourcePageLeftChild]); }
  const uint8_t* Item(int i) const {
    return &bytes[static_cast<size_t>(kSourcePageHead + (i - 1) * kSourceMemoryItemSize)];
  }
  int32_t Reference(int i) const { return platform::GetInt32(Item(i) + kSourceItemReference); }
  int32_t Child(int i) const { return platform::GetInt32(Item(i) + kSourceItemChild); }
};

// Bytes of memory the library's buffers take: 31 page buffers of 2054 bytes, their list
// and the header buffer.
inline constexpr int kSourceCacheBuffers = 31;
inline constexpr int kSourceCacheBufferBytes = kSourceMemoryPageSize + 9;
inline constexpr int kSourceHeaderBufferBytes = kSourceCacheBufferBytes;
static_assert(kSourceCacheBuffers * kSourceCacheBufferBytes == 63674);
// The free memory the start-up asks for.
inline constexpr int64_t kSourceStartupMemory = 74790;

// Start-up: status reset, no hook; too little memory is fatal (1005).
void SourceLibraryStartup();

void OpenSourceDataFile(SourceDataFile& file, const std::string& name, int record_size,
                        SourceAccess access = SourceAccess::kReadWrite);
void OpenSourceIndexFile(SourceIndexFile& index, const std::string& name, int key_length,
                         bool duplicates, SourceAccess access = SourceAccess::kReadWrite);
// Reads record number into buffer (record_size bytes).
void ReadSourceRecord(SourceDataFile& file, int32_t number, uint8_t* buffer);
// Close a file; one opened for reading and writing gets its record 0 written back first.
void CloseSourceDataFile(SourceDataFile& file);
void CloseSourceIndexFile(SourceIndexFile& index);

// The page through the cache; valid until the next GetSourcePage.
const SourcePage& GetSourcePage(SourceIndexFile& index, int32_t page);

// Moves to the next key in order; SourceOk false at the end of the walk (which leaves
// the walk closed, so the next call starts again at the smallest key).
void NextSourceKey(SourceIndexFile& index, int32_t* reference, std::string* key);

}  // namespace dorvik
