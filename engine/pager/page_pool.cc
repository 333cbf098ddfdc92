#include "engine/pager/page_pool.h"

#include <algorithm>
#include <climits>

#include "engine/base/status.h"
#include "engine/journal/journal.h"
#include "engine/sections/sections.h"
#include "platform/heap.h"

namespace dorvik {
namespace {

// Never destroyed, like the engine's state: the exit chain writes pages back from an exit
// handler, which may run after static destruction has begun.
PagePoolState& ThePool() {
  static auto* pool = new PagePoolState;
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
  PagePoolState& pool = ThePool();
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
  PagePoolState& pool = ThePool();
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
  WriteAt(store.index, PagePosition(store, key, buffer.page),
          kPageItemsStart + count * (key.key_length + 9), buffer.image.data());
  bool ok = StoreOk;
  if (!leave_packed) UnpackPage(buffer.image.data(), key.key_length);
  if (!ok) MarkForRebuild(store);
  return ok;
}

// Writes back the buffers this store made dirty since its last write-back, without a walk
// of the whole ring: a flush costs what changed, not the size of the pool. (An entry whose
// buffer was written back or taken by another page since is passed.) The pages, and the
// extra pieces given (the key headers of a flush), go to the index file in one call, in
// the order of their positions. False when nothing was written because the journal
// holding the pages' before-images could not be forced first.
bool WriteBackDirtyList(RecordStore& store, const std::vector<FilePiece>& extra) {
  PagePoolState& pool = ThePool();
  std::vector<int32_t> dirty;
  dirty.swap(store.dirty_buffers);
  std::sort(dirty.begin(), dirty.end());
  dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
  std::vector<PageBuffer*> batch;
  bool journaled = false;
  for (int32_t n : dirty) {
    if (static_cast<size_t>(n) >= pool.buffers.size()) continue;  // a pool made anew
    PageBuffer& buffer = pool.buffers[static_cast<size_t>(n)];
    if (buffer.owner != &store || !buffer.dirty) continue;
    batch.push_back(&buffer);
    journaled = journaled || buffer.journaled;
  }
  if (batch.empty() && extra.empty()) return true;
  if (store.save_mode && !NetworkedShared(store) && journaled) {
    // No page reaches the file before the journal holding its before-image.
    ForceJournal(store);
    if (!StoreOk) {
      for (PageBuffer* buffer : batch) store.dirty_buffers.push_back(NumberOf(buffer));
      return false;
    }
    ClearJournalMarks();
  }
  std::vector<FilePiece> pieces = extra;
  pieces.reserve(batch.size() + extra.size());
  for (PageBuffer* buffer : batch) {
    const KeyDescriptor& key = store.keys[buffer->key];
    int count = std::clamp<int>(buffer->Page().Count(), 0, kPageItems);
    buffer->dirty = false;
    PackPage(buffer->image.data(), key.key_length);
    pieces.push_back(FilePiece{PagePosition(store, key, buffer->page), buffer->image.data(),
                               kPageItemsStart + count * (key.key_length + 9)});
  }
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const FilePiece& a, const FilePiece& b) { return a.position < b.position; });
  std::vector<bool> written;
  WritePieces(store.index, pieces.data(), pieces.size(), &written);
  bool pages_written = true;
  for (size_t i = 0; i < pieces.size(); ++i) {
    bool is_page = std::none_of(extra.begin(), extra.end(), [&](const FilePiece& piece) {
      return piece.buffer == pieces[i].buffer;
    });
    if (is_page && !written[i]) pages_written = false;
  }
  for (PageBuffer* buffer : batch) {
    UnpackPage(buffer->image.data(), store.keys[buffer->key].key_length);
  }
  // A page whose write failed lost its change: the store must be rebuilt (as after a
  // failed write of a single page).
  if (!pages_written) MarkForRebuild(store);
  return true;
}

// Frees the head buffer for a new binding, writing it back when dirty.
PageBuffer* TakeHead() {
  PagePoolState& pool = ThePool();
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
  PagePoolState& pool = ThePool();
  pool.buffers.assign(static_cast<size_t>(count), PageBuffer{});
  for (int i = 0; i < count; ++i) {
    pool.buffers[i].previous = (i + count - 1) % count;
    pool.buffers[i].next = (i + 1) % count;
  }
  pool.head = 0;
  pool.bound.clear();
  pool.journaled.clear();
  return static_cast<int16_t>(count);
}

void ReleasePagePool() {
  PagePoolState& pool = ThePool();
  // A changed page that dies with its buffer never reaches the index file: its store
  // must not be closed as sound afterwards.
  for (PageBuffer& buffer : pool.buffers) {
    if (buffer.owner != nullptr && buffer.dirty) MarkForRebuild(*buffer.owner);
  }
  platform::HeapGive(static_cast<int64_t>(pool.buffers.size()) * kPageBufferHeap);
  pool.buffers.clear();
  pool.buffers.shrink_to_fit();
  pool.bound.clear();
  pool.journaled.clear();
  pool.head = -1;
}

int PagePoolCount() {
  return static_cast<int>(ThePool().buffers.size());
}

PageBuffer* GetPage(RecordStore& store, int key, int32_t page) {
  ResetStoreStatus();
  if (!PoolExists()) return nullptr;
  PagePoolState& pool = ThePool();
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
  ReadAt(store.index, PagePosition(store, descriptor, page), descriptor.slot_length,
         buffer->image.data());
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
  if (store.transaction.open) {
    // A page given out inside a save-mode transaction is taken back by the key header's
    // image: it is never journaled, and (it may have come from the free chain, whose link
    // in it only the journal can put back) it waits for the journal like a journaled one.
    store.transaction.pages.emplace_back(key, number);
    MarkJournaled(*buffer);
  }
  *page = number;
  return buffer;
}

void MarkPageDirty(PageBuffer* buffer) {
  RecordStore& store = *buffer->owner;
  if (!buffer->dirty) {
    buffer->dirty = true;
    store.dirty_buffers.push_back(NumberOf(buffer));
    // Entries of buffers written back since (by eviction) pile up in a store that is
    // never flushed: keep the list to the buffers that are still dirty.
    if (store.dirty_buffers.size() > 2 * ThePool().buffers.size() + 64) {
      std::vector<int32_t> still;
      for (int32_t n : store.dirty_buffers) {
        if (static_cast<size_t>(n) >= ThePool().buffers.size()) continue;
        const PageBuffer& b = ThePool().buffers[static_cast<size_t>(n)];
        if (b.owner == &store && b.dirty) still.push_back(n);
      }
      std::sort(still.begin(), still.end());
      still.erase(std::unique(still.begin(), still.end()), still.end());
      store.dirty_buffers.swap(still);
    }
  }
  store.page_changes += 1;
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
  PagePoolState& pool = ThePool();
  if (pool.buffers.empty()) return;
  if (!release) {
    WriteBackDirtyList(store, {});
    return;
  }
  store.dirty_buffers.clear();
  for (int i : RingFromHead()) {
    PageBuffer& buffer = ThePool().buffers[i];
    if (buffer.owner != &store) continue;
    if (buffer.dirty && !WriteBack(buffer, release)) return;
    if (release) Unbind(buffer);
  }
  if (release) GatherFreeBuffers();
}

void FlushIndex(RecordStore& store, bool release) {
  if (!release) {
    // The dirty pages and the dirty key headers in one call.
    ResetStoreStatus();
    if (ThePool().buffers.empty()) return;
    std::vector<std::array<unsigned char, kKeyHeaderSize>> images;
    std::vector<int> keys;
    images.reserve(static_cast<size_t>(std::max<int>(store.key_count, 0)));
    std::vector<FilePiece> headers;
    for (int k = 1; k <= store.key_count; ++k) {
      const KeyDescriptor& key = store.keys[k];
      if (!key.header_dirty) continue;
      images.emplace_back();
      EncodeKeyHeader(KeyHeaderOf(key), images.back().data());
      headers.push_back(FilePiece{key.key_offset, images.back().data(), kKeyHeaderSize});
      keys.push_back(k);
    }
    if (!WriteBackDirtyList(store, headers)) return;
    for (int k : keys) {
      store.keys[k].header_dirty = false;
      store.keys[k].header_written = true;
    }
    return;
  }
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

void MarkJournaled(PageBuffer& buffer) {
  if (!buffer.journaled) ThePool().journaled.push_back(NumberOf(&buffer));
  buffer.journaled = true;
}

void JournalPageBuffer(RecordStore& store, PageBuffer& buffer) {
  JournalPage(store, buffer.key, buffer.page, buffer.image);
  if (StoreOk) MarkJournaled(buffer);
}

void ClearJournalMarks() {
  // Only the buffers marked since the last clearing: no walk of the whole pool.
  PagePoolState& pool = ThePool();
  for (int32_t n : pool.journaled) {
    if (static_cast<size_t>(n) < pool.buffers.size()) {
      pool.buffers[static_cast<size_t>(n)].journaled = false;
    }
  }
  pool.journaled.clear();
}

std::vector<const PageBuffer*> PoolRingOrder() {
  std::vector<const PageBuffer*> order;
  for (int i : RingFromHead()) order.push_back(&ThePool().buffers[i]);
  return order;
}

}  // namespace dorvik
