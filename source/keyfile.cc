/*
 * Implements the read side of the source-format library over platform::Os. It opens data and index
 * files, reads fixed-size records at record number × record size, writes record 0 back on a
 * read-write close, keeps a shared page cache, and walks an index tree in item order with an
 * explicit path stack. Every failing system call and every check of a damaged file goes through
 * Fatal, which sets SourceOk and SourceError and ends the program in SourceFatalError with the
 * file's name and record number. The cache, its LRU list, the header and disk-page buffers and the
 * owner counter are file-global and shared by all open index files. Each opened index gets a fresh
 * owner number that tags its cache buffers.
 */
#include "source/keyfile.h"

#include <algorithm>
#include <cstring>

#include "platform/heap.h"
#include "source/fatal_error.h"
#include "source/status.h"

namespace dorvik {

namespace {

using platform::Os;

// Owner 0 marks a free buffer. Otherwise the buffer holds page `number` of the index whose
// cache_owner equals `owner`, and both are compared as 32-bit values.
struct CacheBuffer {
  SourcePage page;
  uint32_t owner = 0;  // 0: free
  int32_t number = 0;
};

// The page cache, its least-recently-used list (oldest first) and the header buffer.
// They live as long as the program; start-up books their memory.
CacheBuffer cache[kSourceCacheBuffers];
// The list starts as 0 to 30, so the first misses fill buffers 0, 1, 2 and so on in turn. lru[0]
// is always the buffer to reuse next.
std::array<uint8_t, kSourceCacheBuffers> lru = [] {
  std::array<uint8_t, kSourceCacheBuffers> list{};
  for (int i = 0; i < kSourceCacheBuffers; ++i) list[i] = static_cast<uint8_t>(i);
  return list;
}();
// This buffer is 2054 bytes, larger than any record size an open accepts (at most 251 for data and
// 2045 for an index), so record 0 always fits.
std::array<uint8_t, kSourceHeaderBufferBytes> header_buffer{};
// A page as read from disk, before it is widened to the memory layout.
std::array<uint8_t, kSourceMemoryPageSize> disk_page{};
// The counter starts at 1 so that no open index ever gets the free marker 0.
uint32_t next_owner = 1;
bool memory_booked = false;

[[noreturn]] void Fatal(int error, const SourceDataFile& file, int32_t record) {
  SourceOk = false;
  SourceError = static_cast<int16_t>(error);
  SourceFatalError(record, file.name);
}

// Any code other than kDosOk becomes the fatal error number itself. For example, a failing read
// with system code 5 reports Error 5.
void Check(uint16_t code, const SourceDataFile& file, int32_t record) {
  if (code != platform::kDosOk) Fatal(code, file, record);
}

int64_t RecordPosition(const SourceDataFile& file, int32_t number) {
  // The product is formed in 64 bits, so large page numbers do not overflow. For example, page
  // 2,000,000 × 2045 gives 4,090,000,000, which is above INT32_MAX.
  return static_cast<int64_t>(number) * file.record_size;
}

// One positioned call each: a seek and a transfer in one.
void ReadRecordInto(SourceDataFile& file, int32_t number, uint8_t* buffer) {
  uint32_t actual = 0;
  uint32_t size = static_cast<uint32_t>(file.record_size);
  Check(Os().ReadAt(file.handle, RecordPosition(file, number), buffer, size, &actual), file,
        number);
  // A short read means the file ends inside the record, and it is fatal as error 100.
  if (actual != size) Fatal(kSourceReadNoRecord, file, number);
}

void WriteRecord(SourceDataFile& file, int32_t number, const uint8_t* buffer) {
  uint32_t actual = 0;
  uint32_t size = static_cast<uint32_t>(file.record_size);
  Check(Os().WriteAt(file.handle, RecordPosition(file, number), buffer, size, &actual), file,
        number);
  // A short write, for example on a full disk, is fatal as error 101.
  if (actual != size) Fatal(kSourceWriteNoRecord, file, number);
}

// Steps shared by both opens: bind and open the file for reading and writing, or read-only
// (a failure is reported, not fatal), then the caller's size check, then the header and
// the size.
bool OpenFile(SourceDataFile& file, const std::string& name, int record_size, SourceAccess access) {
  // The whole struct is reset first, so after a failed open the handle is kNoHandle and IsOpen is
  // false.
  file = SourceDataFile{};
  file.name = name;
  file.record_size = record_size;
  file.access = access;
  platform::Handle handle = platform::kNoHandle;
  uint16_t code = access == SourceAccess::kReadOnly
                      ? Os().OpenReadOnly(name, &handle)
                      : Os().Open(name, platform::ShareMode::kCompatibility, &handle);
  // A failed open only records the system code and returns false; the caller decides what to
  // report.
  SourceError = static_cast<int16_t>(code);
  SourceOk = code == platform::kDosOk;
  if (!SourceOk) return false;
  file.handle = handle;
  return true;
}

void ReadHeaderAndSize(SourceDataFile& file) {
  // Zeroing first keeps the bytes past record_size at 0.
  header_buffer.fill(0);
  ReadRecordInto(file, 0, header_buffer.data());
  file.header = DecodeSourceHeader(header_buffer.data());
  int64_t end = 0;
  Check(Os().Seek(file.handle, 0, platform::SeekOrigin::kEnd, &end), file, 0);
  // Integer division drops a partial last record. For example, a 600-byte data file with 251-byte
  // records counts 2 records, 0 and 1.
  file.record_count = end / file.record_size;
}

void CloseFile(SourceDataFile& file) {
  if (file.access == SourceAccess::kReadWrite) {
    header_buffer.fill(0);
    // Only the 14 header bytes are encoded onto a zeroed buffer, so the rest of the original
    // record 0 is written back as zeros.
    EncodeSourceHeader(file.header, header_buffer.data());
    WriteRecord(file, 0, header_buffer.data());
  }
  platform::Handle handle = file.handle;
  // The handle is cleared before the close is checked, so the struct already reads as closed if
  // Close fails and Fatal ends the program.
  file.handle = platform::kNoHandle;
  Check(Os().Close(handle), file, 0);
}

void MarkRecentlyUsed(int buffer) {
  auto it = std::find(lru.begin(), lru.end(), static_cast<uint8_t>(buffer));
  // This moves the buffer to the end of the list and shifts the ones after it forward. For
  // example, marking 1 in {3,1,4,2} gives {3,4,2,1}. The find always succeeds because the list
  // holds every buffer number.
  std::rotate(it, it + 1, lru.end());
}

// Descends into page: it must be a page of the file and new to this walk.
void Enter(SourceIndexFile& index, int32_t page) {
  // Page 0 is the header, and pages at or past record_count are outside the file. After this check
  // the page is a valid index into `entered`, which was sized to record_count.
  if (page < 1 || page >= index.file.record_count) Fatal(kSourcePageOutside, index.file, page);
  // A page reached twice means a cycle in the tree, reported as 1013 before the walk can loop
  // forever.
  if (index.entered[static_cast<size_t>(page)]) Fatal(kSourcePageRevisited, index.file, page);
  index.entered[static_cast<size_t>(page)] = true;
  index.path.push_back({page, 0});
}

}  // namespace

void SourceLibraryStartup() {
  SourceOk = true;
  SourceError = 0;
  SourceFatalHook = nullptr;
  // The status and the hook are reset on every call, but memory is booked only on the first.
  if (memory_booked) return;
  // This totals 31 × 2054 + 31 + 2054 = 65759 bytes. The check itself compares free memory with
  // the larger kSourceStartupMemory of 74790.
  constexpr int64_t kBytes = int64_t{kSourceCacheBuffers} * kSourceCacheBufferBytes +
                             kSourceCacheBuffers + kSourceHeaderBufferBytes;
  if (platform::HeapFree() < kSourceStartupMemory || !platform::HeapTake(kBytes)) {
    SourceOk = false;
    SourceError = kSourceLowMemory;
    // There is no file here, so the report has no File or Record lines.
    SourceFatalError(0, "");
  }
  memory_booked = true;
}

void OpenSourceDataFile(SourceDataFile& file, const std::string& name, int record_size,
                        SourceAccess access) {
  if (!OpenFile(file, name, record_size, access)) return;
  // The size checks come after the open, so the fatal report can name the file.
  if (record_size > kSourceRecordSize) Fatal(kSourceRecordSizeAbove, file, 0);
  if (record_size < kSourceMinRecordSize) Fatal(kSourceRecordSizeBelow, file, 0);
  ReadHeaderAndSize(file);
  // The header's own record size must match the caller's. For example, a data header giving 250 is
  // fatal as 1003.
  if (file.header.record_size != record_size) Fatal(kSourceDataHeaderSize, file, 0);
}

void OpenSourceIndexFile(SourceIndexFile& index, const std::string& name, int key_length,
                         bool duplicates, SourceAccess access) {
  // The walk state and the owner are cleared before the open, so a failed open leaves no walk and
  // owns no cache buffers.
  index.path.clear();
  index.entered.clear();
  index.cache_owner = 0;
  // The key length is clamped only to compute a page size; an out-of-range value is still fatal
  // just below. For example, a key length of 25 gives 5 + 60 × 34 = 2045, and 26 computes that
  // same 2045 before failing with 1002.
  int page_size = SourcePageSize(std::clamp(key_length, 0, kSourceKeyLength));
  if (!OpenFile(index.file, name, page_size, access)) return;
  if (key_length < 0 || key_length > kSourceKeyLength) Fatal(kSourceKeyLengthAbove, index.file, 0);
  ReadHeaderAndSize(index.file);
  if (index.file.header.record_size != page_size) Fatal(kSourceIndexHeaderSize, index.file, 0);
  index.duplicates = duplicates;
  index.key_length = static_cast<uint8_t>(key_length);
  index.root = index.file.header.root;
  // A fresh owner per open means buffers left from an earlier open never match this one.
  index.cache_owner = next_owner++;
}

void ReadSourceRecord(SourceDataFile& file, int32_t number, uint8_t* buffer) {
  SourceOk = true;
  SourceError = 0;
  // There is no range check here, so callers must pass a record inside the file; a short read is
  // still fatal.
  ReadRecordInto(file, number, buffer);
}

void CloseSourceDataFile(SourceDataFile& file) {
  SourceOk = true;
  SourceError = 0;
  if (file.IsOpen()) CloseFile(file);
}

void CloseSourceIndexFile(SourceIndexFile& index) {
  SourceOk = true;
  SourceError = 0;
  // The reader never changes a page, so the buffers are released without a write.
  for (CacheBuffer& buffer : cache) {
    if (buffer.owner == index.cache_owner) buffer.owner = 0;
  }
  index.path.clear();
  index.entered.clear();
  if (!index.file.IsOpen()) return;
  // The reader never changes the root, so the header is written back with its original value.
  index.file.header.root = index.root;
  CloseFile(index.file);
}

const SourcePage& GetSourcePage(SourceIndexFile& index, int32_t page) {
  // This is a linear search over the 31 buffers, and a hit only refreshes the buffer's place in
  // the LRU list.
  for (int b = 0; b < kSourceCacheBuffers; ++b) {
    if (cache[b].owner == index.cache_owner && cache[b].number == page) {
      MarkRecentlyUsed(b);
      return cache[b].page;
    }
  }
  SourceDataFile& file = index.file;
  if (page < 1 || page >= file.record_count) Fatal(kSourcePageOutside, file, page);
  int b = lru[0];
  CacheBuffer& buffer = cache[b];
  // The victim is marked free while it is being overwritten, so no lookup can match a half-filled
  // page.
  buffer.owner = 0;
  ReadRecordInto(file, page, disk_page.data());
  // A count above 60 would index items past the page, and it is fatal as 1010.
  if (disk_page[kSourcePageItemCount] > kSourcePageItems) Fatal(kSourceItemCountAbove, file, page);
  // Widen the items from the file's item size to the 34-byte memory item.
  buffer.page.bytes.fill(0);
  std::memcpy(buffer.page.bytes.data(), disk_page.data(), kSourcePageHead);
  size_t item_size = static_cast<size_t>(SourceItemSize(index.key_length));
  for (int i = 0; i < kSourcePageItems; ++i) {
    std::memcpy(
        &buffer.page.bytes[kSourcePageHead + static_cast<size_t>(i) * kSourceMemoryItemSize],
        &disk_page[kSourcePageHead + static_cast<size_t>(i) * item_size], item_size);
  }
  buffer.owner = index.cache_owner;
  buffer.number = page;
  MarkRecentlyUsed(b);
  return buffer.page;
}

void NextSourceKey(SourceIndexFile& index, int32_t* reference, std::string* key) {
  SourceOk = true;
  SourceError = 0;
  int32_t child = 0;
  // An empty path starts a new walk from the root. `entered` is sized to record_count, and to at
  // least 1 so that an empty file still has a vector.
  if (index.path.empty()) {
    child = index.root;
    index.entered.assign(static_cast<size_t>(std::max<int64_t>(index.file.record_count, 1)), false);
  } else {
    const SourcePathLevel& level = index.path.back();
    const SourcePage& page = GetSourcePage(index, level.page);
    // The next subtree is the one after the last delivered item: the left child when none has been
    // delivered yet, otherwise that item's child.
    child = level.item == 0 ? page.LeftChild() : page.Child(level.item);
  }
  // Down to the leftmost leaf below that child.
  while (child != 0) {
    // Each page passed on the way down is pushed with item 0, so its left subtree is delivered
    // before its own items.
    Enter(index, child);
    child = GetSourcePage(index, child).LeftChild();
  }
  // The path is still empty only when the root is 0 and nothing was entered.
  if (index.path.empty()) {
    SourceOk = false;  // an empty tree
    return;
  }
  // Up past the levels whose items are all delivered.
  const SourcePage* page = &GetSourcePage(index, index.path.back().page);
  // Levels whose items are all delivered are popped, but the root level is never popped, so the
  // end of the walk can be seen below. As a trace, take root 1 with left child 2 and one item with
  // child 3, where pages 2 and 3 each have one item. The calls deliver page 2's item, then root
  // item 1, then page 3's item. The fourth call pops page 3, finds root item 1 >= 1, and clears
  // the path.
  while (index.path.size() > 1 && index.path.back().item >= page->ItemCount()) {
    index.path.pop_back();
    page = &GetSourcePage(index, index.path.back().page);
  }
  SourcePathLevel& level = index.path.back();
  if (level.item < page->ItemCount()) {
    ++level.item;
    const uint8_t* item = page->Item(level.item);
    *reference = platform::GetInt32(item + kSourceItemReference);
    // The key's length byte is capped at the index's key length, so a damaged length cannot read
    // past the item's key.
    int length = std::min<int>(item[kSourceItemKey], index.key_length);
    key->assign(reinterpret_cast<const char*>(item + kSourceItemKey + 1),
                static_cast<size_t>(length));
  } else {
    index.path.clear();  // the walk is over
  }
  // SourceOk is false exactly when the walk has just ended, and the next call then starts again
  // from the root.
  SourceOk = !index.path.empty();
}

}  // namespace dorvik
