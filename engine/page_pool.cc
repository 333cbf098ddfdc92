#include "engine/page_pool.h"

#include <algorithm>
#include <climits>
#include <unordered_map>

#include "engine/journal.h"
#include "engine/network.h"
#include "engine/status.h"
#include "platform/heap.h"

namespace dorvik {
namespace {

struct BufferKey {
  const RecordStore* owner;
  int32_t page;
  uint8_t key;
  bool operator==(const BufferKey& other) const {
    return owner == other.owner && page == other.page && key == other.key;
  }
};

struct BufferKeyHash {
  size_t operator()(const BufferKey& k) const {
    size_t h = std::hash<const void*>()(k.owner);
    h ^= (static_cast<size_t>(static_cast<uint32_t>(k.page)) << 8 | k.key) + 0x9e3779b97f4a7c15ULL +
         (h << 6) + (h >> 2);
    return h;
  }
};

struct Pool {
  std::vector<PageBuffer> buffers;
  int head = -1;
  // (store, key, page) -> buffer number, for every bound buffer.
  std::unordered_map<BufferKey, int, BufferKeyHash> bound;
};

Pool& ThePool() {
  // Never destroyed: the exit chain writes pages back after static destruction began.
  static auto* pool = new Pool;
  return *pool;
}

int NumberOf(const PageBuffer* buffer) {
  return static_cast<int>(buffer - ThePool().buffers.data());
}

void Unbind(PageBuffer& buffer) {
  if (buffer.owner != nullptr) {
    ThePool().bound.erase(BufferKey{buffer.owner, buffer.page, buffer.key});
    buffer.owner = nullptr;
  }
}

void Bind(PageBuffer& buffer, RecordStore& store, int key, int32_t page) {
  Unbind(buffer);
  buffer.owner = &store;
  buffer.key = static_cast<uint8_t>(key);
  buffer.page = page;
  buffer.dirty = false;
  ThePool().bound[BufferKey{&store, page, static_cast<uint8_t>(key)}] = NumberOf(&buffer);
}

// Makes buffer i the most recently used: the one just before the head.
void MakeMostRecent(int i) {
  Pool& pool = ThePool();
  auto& b = pool.buffers;
  if (b[i].next == pool.head) return;
  if (i == pool.head) {
    pool.head = b[i].next;
    return;
  }
  b[b[i].previous].next = b[i].next;
  b[b[i].next].previous = b[i].previous;
  int last = b[pool.head].previous;
  b[i].previous = last;
  b[i].next = pool.head;
  b[last].next = i;
  b[pool.head].previous = i;
}

std::vector<int> RingFromHead() {
  Pool& pool = ThePool();
  std::vector<int> order;
  order.reserve(pool.buffers.size());
  if (pool.head < 0) return order;
  int i = pool.head;
  do {
    order.push_back(i);
    i = pool.buffers[i].next;
  } while (i != pool.head);
  return order;
}

// Walking once around the ring from the head, every buffer that still has an owner is
// made the most recently used in walk order: free buffers gather at the head end in their
// old order, owned ones keep their relative order.
void GatherFreeBuffers() {
  for (int i : RingFromHead()) {
    if (ThePool().buffers[i].owner != nullptr) MakeMostRecent(i);
  }
}

int64_t PagePosition(const RecordStore& store, const KeyDescriptor& key, int32_t page) {
  return int64_t{page} * store.index_section_length + key.key_offset;
}

// Writes one buffer back. Leaves it packed when asked (eviction, release).
bool WriteBack(PageBuffer& buffer, bool leave_packed) {
  RecordStore& store = *buffer.owner;
  if (store.save_mode && !NetworkedShared(store) && buffer.journaled) {
    // A page never reaches the file before the journal holding its before-image.
    ForceJournal(store);
    if (!StoreOk) return false;
    ClearJournalMarks();
  }
  buffer.dirty = false;
  const KeyDescriptor& key = store.keys[buffer.key];
  int count = std::clamp<int>(buffer.Page().Count(), 0, kPageItems);
  PackPage(buffer.image.data(), key.key_length);
  WriteAt(store.index, static_cast<int32_t>(PagePosition(store, key, buffer.page)),
          kPageItemsStart + count * (key.key_length + 9), buffer.image.data());
  bool ok = StoreOk;
  if (!leave_packed) UnpackPage(buffer.image.data(), key.key_length);
  if (!ok) MarkForRebuild(store);
  return ok;
}

// Frees the head buffer for a new binding, writing it back when dirty.
PageBuffer* TakeHead() {
  Pool& pool = ThePool();
  PageBuffer& buffer = pool.buffers[pool.head];
  if (buffer.owner != nullptr && buffer.dirty && !WriteBack(buffer, true)) {
    // Its image is packed and its change did not reach the file: it must not answer
    // for that page any more.
    Unbind(buffer);
    return nullptr;
  }
  Unbind(buffer);
  return &buffer;
}

bool PoolExists() {
  if (ThePool().buffers.empty()) {
    SetStoreError(kErrPagePool);
    return false;
  }
  return true;
}

}  // namespace

int16_t CreatePagePool(int32_t reserve) {
  ResetStoreStatus();
  if (!ThePool().buffers.empty()) ReleasePagePool();
  int count = 0;
  while (platform::HeapFree() >= int64_t{reserve} + kPageBufferBytes &&
         platform::HeapLargestBlock() >= kPageBufferBytes && count < INT16_MAX &&
         platform::HeapTake(kPageBufferHeap)) {
    ++count;
  }
  if (count < kMinPoolBuffers) {
    platform::HeapGive(int64_t{count} * kPageBufferHeap);
    SetStoreError(kErrPagePool);
    return static_cast<int16_t>(count);
  }
  Pool& pool = ThePool();
  pool.buffers.assign(static_cast<size_t>(count), PageBuffer{});
  for (int i = 0; i < count; ++i) {
    pool.buffers[i].previous = (i + count - 1) % count;
    pool.buffers[i].next = (i + 1) % count;
  }
  pool.head = 0;
  pool.bound.clear();
  return static_cast<int16_t>(count);
}

void ReleasePagePool() {
  Pool& pool = ThePool();
  platform::HeapGive(static_cast<int64_t>(pool.buffers.size()) * kPageBufferHeap);
  pool.buffers.clear();
  pool.buffers.shrink_to_fit();
  pool.bound.clear();
  pool.head = -1;
}

int PagePoolCount() {
  return static_cast<int>(ThePool().buffers.size());
}

PageBuffer* GetPage(RecordStore& store, int key, int32_t page) {
  ResetStoreStatus();
  if (!PoolExists()) return nullptr;
  Pool& pool = ThePool();
  auto hit = pool.bound.find(BufferKey{&store, page, static_cast<uint8_t>(key)});
  if (hit != pool.bound.end()) {
    MakeMostRecent(hit->second);
    return &pool.buffers[hit->second];
  }
  const KeyDescriptor& descriptor = store.keys[key];
  if (page < 1 || page > descriptor.allocated) {
    // A child or root reference to a page the key never had: a damaged index.
    ReportDamage(store);
    return nullptr;
  }
  PageBuffer* buffer = TakeHead();
  if (buffer == nullptr) return nullptr;
  ReadAt(store.index, static_cast<int32_t>(PagePosition(store, descriptor, page)),
         descriptor.slot_length, buffer->image.data());
  // After a failed read the buffer stays free, at the head: it is reused first and never
  // answers for a page.
  if (!StoreOk) return nullptr;
  int count = buffer->Page().Count();
  if (count < 0 || count > kPageItems) {
    ReportDamage(store);
    return nullptr;
  }
  UnpackPage(buffer->image.data(), descriptor.key_length);
  for (int i = 1; i <= count; ++i) {
    if (buffer->Page().Key(i)[0] > descriptor.key_length) {
      ReportDamage(store);  // a key longer than its key length
      return nullptr;
    }
  }
  Bind(*buffer, store, key, page);
  MakeMostRecent(NumberOf(buffer));
  return buffer;
}

PageBuffer* NewPage(RecordStore& store, int key, int32_t* page) {
  ResetStoreStatus();
  *page = 0;
  if (!PoolExists()) return nullptr;
  PageBuffer* buffer = TakeHead();
  if (buffer == nullptr) return nullptr;
  int32_t number = AllocateSection(store, key);
  if (!StoreOk) return nullptr;
  store.page_changes += 1;
  Bind(*buffer, store, key, number);
  MakeMostRecent(NumberOf(buffer));
  *page = number;
  return buffer;
}

void MarkPageDirty(PageBuffer* buffer) {
  buffer->dirty = true;
  buffer->owner->page_changes += 1;
}

void FreePage(PageBuffer* buffer) {
  RecordStore& store = *buffer->owner;
  store.page_changes += 1;
  FreeSection(store, buffer->key, buffer->page);
  bool ok = StoreOk;
  int16_t error = StoreError;
  Unbind(*buffer);
  buffer->dirty = false;
  GatherFreeBuffers();
  if (!ok) {
    MarkForRebuild(store);  // the page is neither in its tree nor on its free chain
    SetStoreError(error);
  }
}

void WriteBackPages(RecordStore& store, bool release) {
  ResetStoreStatus();
  if (ThePool().buffers.empty()) return;
  for (int i : RingFromHead()) {
    PageBuffer& buffer = ThePool().buffers[i];
    if (buffer.owner != &store) continue;
    if (buffer.dirty && !WriteBack(buffer, release)) return;
    if (release) Unbind(buffer);
  }
  if (release) GatherFreeBuffers();
}

void FlushIndex(RecordStore& store, bool release) {
  WriteBackPages(store, release);
  if (!StoreOk) return;
  for (int k = 1; k <= store.key_count; ++k) {
    KeyDescriptor& key = store.keys[k];
    if (!key.header_dirty) continue;
    key.header_dirty = false;
    key.header_written = true;
    WriteHeader(store, k);
    if (!StoreOk) return;
  }
}

void DiscardPages(RecordStore& store) {
  for (PageBuffer& buffer : ThePool().buffers) {
    if (buffer.owner != &store) continue;
    buffer.journaled = false;
    buffer.dirty = false;
    Unbind(buffer);
  }
}

void DiscardKeyPages(RecordStore& store, int key) {
  for (PageBuffer& buffer : ThePool().buffers) {
    if (buffer.owner != &store || buffer.key != key) continue;
    buffer.journaled = false;
    buffer.dirty = false;
    Unbind(buffer);
  }
}

void ClearJournalMarks() {
  for (PageBuffer& buffer : ThePool().buffers) buffer.journaled = false;
}

void EncodeKeyHeader(const KeyDescriptor& key, unsigned char* out) {
  PutInt32(out + kHdrFreeHead, key.free_head);
  PutInt32(out + kHdrFreeCount, key.free_count);
  PutInt32(out + kHdrAllocated, key.allocated);
  PutInt32(out + kHdrSlotLength, key.slot_length);
  PutInt32(out + kHdrRoot, key.root);
  out[kHdrDuplicates] = key.duplicates ? 1 : 0;
  out[21] = 0;
  PutInt32(out + kHdrEntries, key.entry_count);
}

void ReadHeader(RecordStore& store, int k) {
  ResetStoreStatus();
  KeyDescriptor& key = store.keys[k];
  unsigned char bytes[kKeyHeaderSize] = {};
  if (k == 0) {
    ReadAt(store.data, 0, 16, bytes);
  } else {
    ReadAt(store.index, key.key_offset, kKeyHeaderSize, bytes);
  }
  if (!StoreOk) return;
  key.free_head = GetInt32(bytes + kHdrFreeHead);
  key.free_count = GetInt32(bytes + kHdrFreeCount);
  key.allocated = GetInt32(bytes + kHdrAllocated);
  key.slot_length = GetInt32(bytes + kHdrSlotLength);
  if (k == 0) return;
  key.root = GetInt32(bytes + kHdrRoot);
  key.duplicates = bytes[kHdrDuplicates] != 0;
  key.entry_count = GetInt32(bytes + kHdrEntries);
}

void WriteHeader(RecordStore& store, int k) {
  ResetStoreStatus();
  unsigned char bytes[kKeyHeaderSize] = {};
  EncodeKeyHeader(store.keys[k], bytes);
  if (k == 0) {
    // The data file's first 16 bytes and the key count; the modified mark is left alone.
    PutInt32(bytes + kHdrKeyCount, store.key_count);
    WriteAt(store.data, 0, 20, bytes);
  } else {
    WriteAt(store.index, store.keys[k].key_offset, kKeyHeaderSize, bytes);
  }
}

int32_t AllocateSection(RecordStore& store, int k) {
  ResetStoreStatus();
  KeyDescriptor& key = store.keys[k];
  if (key.free_head != -1) {
    int32_t number = key.free_head;
    if (number < 1 || number > key.allocated || key.free_count <= 0) {
      // A free chain that points outside the file, or that goes on past its count: a
      // loop, which would hand out one section twice.
      ReportDamage(store);
      return 0;
    }
    unsigned char link[4];
    if (k == 0) {
      ReadAt(store.data, static_cast<int32_t>(int64_t{number} * key.slot_length), 4, link);
    } else {
      ReadAt(store.index, static_cast<int32_t>(PagePosition(store, key, number)), 4, link);
    }
    if (!StoreOk) return 0;
    if (GetInt32(link) == number) {
      ReportDamage(store);  // a section that links to itself
      return 0;
    }
    key.free_head = GetInt32(link);
    key.free_count -= 1;
    key.allocated_from_free = true;
    key.header_dirty = true;
    return number;
  }
  // File positions are signed 32-bit: a file cannot grow past 2 GiB.
  int64_t section = k == 0 ? key.slot_length : store.index_section_length;
  if ((int64_t{key.allocated} + 2) * section > int64_t{INT32_MAX} + 1) {
    SetStoreError(kErrShortWrite);
    return 0;
  }
  key.allocated_from_free = false;
  key.allocated += 1;
  key.header_dirty = true;
  if (k != 0 && key.allocated > store.index_sections) {
    // The index file grows by whole sections of fill bytes.
    WriteFill(store.index,
              static_cast<int32_t>(int64_t{store.index_sections + 1} * store.index_section_length),
              store.index_section_length);
    if (!StoreOk) {
      key.allocated -= 1;
      return 0;
    }
    store.index_sections += 1;
  }
  return key.allocated;
}

void FreeSection(RecordStore& store, int k, int32_t number) {
  ResetStoreStatus();
  KeyDescriptor& key = store.keys[k];
  unsigned char link[4];
  PutInt32(link, key.free_head);
  if (k == 0) {
    WriteAt(store.data, static_cast<int32_t>(int64_t{number} * key.slot_length), 4, link);
  } else {
    WriteAt(store.index, static_cast<int32_t>(PagePosition(store, key, number)), 4, link);
  }
  if (!StoreOk) return;
  key.free_head = number;
  key.free_count += 1;
  key.header_dirty = true;
}

std::vector<const PageBuffer*> PoolRingOrder() {
  std::vector<const PageBuffer*> order;
  for (int i : RingFromHead()) order.push_back(&ThePool().buffers[i]);
  return order;
}

}  // namespace dorvik
