// Key search and traversal: the entry order, the descent, and the cursor walk.
#include <algorithm>

#include "engine/base/status.h"
#include "engine/keys/key_page.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"

namespace dorvik {

// Orders entries by their key bytes, then by length, then by data reference only when duplicates
// are allowed; the result is -1, 0 or 1. For example, "AB" against "ABC": the two common bytes are
// equal, so the shorter one comes first and the result is -1.
int CompareKeys(const unsigned char* a, int a_length, const unsigned char* b, int b_length,
                DataReference a_reference, DataReference b_reference, bool duplicates) {
  int common = std::min(a_length, b_length);
  int bytes = std::memcmp(a, b, static_cast<size_t>(common));  // unsigned bytes
  if (bytes != 0) return bytes < 0 ? -1 : 1;
  if (a_length != b_length) return a_length < b_length ? -1 : 1;
  if (!duplicates) return 0;
  // The sign of the 32-bit difference of the references.
  int32_t difference =
      static_cast<int32_t>(static_cast<uint32_t>(a_reference) - static_cast<uint32_t>(b_reference));
  return difference < 0 ? -1 : difference > 0 ? 1 : 0;
}

namespace {

bool ValidKeyNumber(const RecordStore& store, int key_number) {
  return key_number >= 1 && key_number <= store.key_count;
}

// A page of a tree holds at least one item.
PageBuffer* GetTreePage(RecordStore& store, int key_number, int32_t page) {
  PageBuffer* buffer = GetPage(store, key_number, page);
  // A tree page with no items counts as damage rather than being searched, because SearchPage
  // needs at least one item.
  if (buffer != nullptr && buffer->Page().Count() < 1) {
    ReportDamage(store);
    return nullptr;
  }
  return buffer;
}

}  // namespace

// Descends from the root, recording each level's page and item index in k.path, and sets StoreOk
// to whether the entry was found. On a hit, reference receives the stored reference. Either way
// the cursor is left valid, so NextKey goes on from here.
void FindKeyPosition(RecordStore& store, int key_number, DataReference& reference,
                     const std::string& key) {
  ResetStoreStatus();
  if (!ValidKeyNumber(store, key_number)) {
    SetStoreError(kErrNextKeyNumber);
    return;
  }
  KeyDescriptor& k = store.keys[key_number];
  k.cursor_valid = false;
  int depth = 0;
  int32_t page = k.root;
  bool found = false;
  SearchEntry entry(key, reference);
  while (page != 0 && !found) {
    if (depth == kPathLevels) {
      ReportDamage(store);  // deeper than any tree can grow: a loop
      return;
    }
    depth += 1;
    k.path[depth - 1].page = page;
    PageBuffer* buffer = GetTreePage(store, key_number, page);
    if (buffer == nullptr) return;
    PageImage image = buffer->Page();
    PageSearch search = SearchPage(image, entry, k.duplicates);
    if (search.found) {
      found = true;
      reference = image.Reference(search.mid);
      k.path[depth - 1].index = static_cast<uint8_t>(search.mid);
    } else {
      // hi items are smaller than the entry, so the search goes on in the child between items hi
      // and hi+1; NextKey later returns item hi+1.
      k.path[depth - 1].index = static_cast<uint8_t>(search.hi);
      page = image.ChildAt(search.hi);
    }
  }
  // A level at index 0 lies before all of its page's items. Dropping it lets NextKey reach the
  // same next item by descending again from the level above, or from the root when no level is
  // left.
  if (!found) {
    while (depth > 0 && k.path[depth - 1].index == 0) depth -= 1;
  }
  k.path_depth = static_cast<uint8_t>(depth);
  k.cursor_valid = true;
  StoreOk = found;
}

void NextKey(RecordStore& store, int key_number, DataReference& reference, std::string& key) {
  ResetStoreStatus();
  if (!ValidKeyNumber(store, key_number)) {
    SetStoreError(kErrNextKeyNumber);
    return;
  }
  KeyDescriptor& k = store.keys[key_number];
  if (!k.cursor_valid) {
    if (!k.resume_enabled) {
      SetStoreError(kErrNoPosition);
      return;
    }
    // A copy, so the caller's reference is not replaced by the stored one the search finds.
    DataReference from = reference;
    FindKeyPosition(store, key_number, from, key);
    if (StoreError != 0) return;  // a read error; not finding the entry is no error
    ResetStoreStatus();
  }
  // Kept invalid until the walk ends, so a read error or damage on the way leaves no usable
  // cursor.
  k.cursor_valid = false;
  int depth = k.path_depth;
  int32_t page;
  if (depth == 0) {
    page = k.root;
  } else {
    PageBuffer* buffer = GetTreePage(store, key_number, k.path[depth - 1].page);
    if (buffer == nullptr) return;
    page = buffer->Page().ChildAt(k.path[depth - 1].index);
  }
  // Goes down the leftmost children, each new level at index 0, so the next item is the first one
  // of the lowest page.
  while (page != 0) {
    if (depth == kPathLevels) {
      ReportDamage(store);
      return;
    }
    depth += 1;
    k.path[depth - 1] = KeyPathEntry{page, 0};
    PageBuffer* buffer = GetTreePage(store, key_number, page);
    if (buffer == nullptr) return;
    page = buffer->Page().LeftChild();
  }
  if (depth > 0) {
    PageBuffer* buffer = GetTreePage(store, key_number, k.path[depth - 1].page);
    if (buffer == nullptr) return;
    // Levels whose items have all been passed give way to their parent. For example, index 3 on a
    // leaf of 3 items, under a parent at index 1 of 2 items, returns the parent's item 2. The top
    // level is never dropped, so it decides the end.
    while (depth > 1 && k.path[depth - 1].index >= buffer->Page().Count()) {
      depth -= 1;
      buffer = GetTreePage(store, key_number, k.path[depth - 1].page);
      if (buffer == nullptr) return;
    }
    PageImage image = buffer->Page();
    if (k.path[depth - 1].index < image.Count()) {
      int index = k.path[depth - 1].index + 1;
      k.path[depth - 1].index = static_cast<uint8_t>(index);
      const unsigned char* text = image.Key(index);
      key.assign(reinterpret_cast<const char*>(text + 1), text[0]);
      reference = image.Reference(index);
    } else {
      // The cursor stays valid at depth 0, so a further call starts again at the first entry.
      depth = 0;  // the last entry has been passed
    }
  }
  k.path_depth = static_cast<uint8_t>(depth);
  k.cursor_valid = true;
  if (depth == 0) SetStoreError(kErrNoFurtherKey);
}

void RewindKey(RecordStore& store, int key_number) {
  ResetStoreStatus();
  if (!ValidKeyNumber(store, key_number)) {
    SetStoreError(kErrNextKeyNumber);
    return;
  }
  KeyDescriptor& k = store.keys[key_number];
  k.path_depth = 0;
  k.cursor_valid = true;
}

void EnableKeyResume(RecordStore& store, int key_number) {
  ResetStoreStatus();
  if (!ValidKeyNumber(store, key_number)) {
    SetStoreError(kErrResumeKeyNumber);
    return;
  }
  store.keys[key_number].resume_enabled = true;
}

// The count is read from the key's descriptor; the tree is not walked.
int32_t UsedKeys(RecordStore& store, int key_number) {
  ResetStoreStatus();
  if (!ValidKeyNumber(store, key_number)) {
    SetStoreError(kErrUsedKeysKeyNumber);
    return 0;
  }
  return store.keys[key_number].entry_count;
}

}  // namespace dorvik
