// The page pool: the one engine-wide set of index page buffers through which every page
// of every open store is read, changed and written back. Pages are given out and freed
// through the index file's sections (sections.h).
//
// The buffers form a ring in order of use: the head is the least recently used buffer,
// the one before it the most recently used. A miss takes the head. Free buffers gather
// at the head end, in their old order, so that they are reused first. Beside the ring an
// index maps (store, key, page) to its buffer, so a page is found without walking
// thousands of buffers; the ring alone decides the order of reuse.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "engine/format/index_format.h"
#include "engine/state/record_store.h"

namespace dorvik {

// Heap for one buffer: 2451 bytes, which the heap hands out as 2456.
inline constexpr int kPageBufferBytes = 2451;
inline constexpr int kPageBufferHeap = 2456;
inline constexpr int kMinPoolBuffers = 8;

struct PageBuffer {
  std::array<unsigned char, kPageImageSize> image{};
  RecordStore* owner = nullptr;  // nullptr: the buffer is free
  int32_t page = 0;
  bool dirty = false;
  bool journaled = false;  // its before-image is in a journal not yet forced to disk
  uint8_t key = 0;
  int previous = -1;  // ring links, as buffer numbers
  int next = -1;

  PageImage Page() { return PageImage{image.data()}; }
};

// The pool's state (held by the pool, never destroyed): the buffers, the head of the ring, and
// the index beside the ring.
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

struct PagePoolState {
  std::vector<PageBuffer> buffers;
  int head = -1;
  // (store, key, page) -> buffer number, for every bound buffer.
  std::unordered_map<BufferKey, int, BufferKeyHash> bound;
  // Buffers marked journaled since the journal marks were last cleared.
  std::vector<int32_t> journaled;
};

// --- Pool lifetime.
// Allocates buffers while the free heap stays above reserve; fewer than 8 gives 10000
// and frees them all again. Returns the number that was allocated.
int16_t CreatePagePool(int32_t reserve);
// Frees every buffer without writing anything.
void ReleasePagePool();
int PagePoolCount();

// --- Page access.
PageBuffer* GetPage(RecordStore& store, int key, int32_t page);
// Allocates a page for the key and binds a buffer to it without reading it.
PageBuffer* NewPage(RecordStore& store, int key, int32_t* page);
void MarkPageDirty(PageBuffer* buffer);
// Puts the buffer's page on its key's free chain and frees the buffer unwritten.
void FreePage(PageBuffer* buffer);
void WriteBackPages(RecordStore& store, bool release);
// WriteBackPages, then every dirty key header in key order.
void FlushIndex(RecordStore& store, bool release);
void DiscardPages(RecordStore& store);
void DiscardKeyPages(RecordStore& store, int key);
void ClearJournalMarks();
// Marks a buffer whose before-image went to the journal (cleared by ClearJournalMarks).
void MarkJournaled(PageBuffer& buffer);
// Writes the buffer's page to the store's journal as its before-image and marks the buffer
// journaled: the write-ahead rule then forces the journal before the page is written back.
void JournalPageBuffer(RecordStore& store, PageBuffer& buffer);

// --- Inspection, for tests and the integrity checker.
// The buffers from the head (least recently used) around the ring.
std::vector<const PageBuffer*> PoolRingOrder();

}  // namespace dorvik
