// Key insertion and deletion in the B-tree of one key.
//
// An overflowing page first hands items to one neighbour through the parent (rotation)
// before it splits into 31 + 1 + 31; an underflowing page borrows half of a neighbour's
// surplus and merges only with a neighbour of exactly 31 items. Items move as whole
// 39-byte slots, as the pages hold them in memory. Pages are fetched again from the pool
// after every step that may have evicted them; a step holds at most four buffers, the
// most recently used ones.
#include <array>
#include <cstring>
#include <vector>

#include "engine/base/status.h"
#include "engine/data/data_file.h"
#include "engine/journal/journal.h"
#include "engine/keys/key_page.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "engine/sections/sections.h"

namespace dorvik {
namespace {

// One item as a page holds it in memory: reference, child, key of capacity 30.
struct Item {
  std::array<unsigned char, kItemSlot> bytes{};

  int32_t Child() const { return GetInt32(bytes.data() + kItemChild); }
  void SetChild(int32_t page) { PutInt32(bytes.data() + kItemChild, page); }
};

Item ItemAt(const PageImage& page, int i) {
  Item item;
  std::memcpy(item.bytes.data(), page.Item(i), kItemSlot);
  return item;
}

void SetItem(PageImage& page, int i, const Item& item) {
  std::memcpy(page.Item(i), item.bytes.data(), kItemSlot);
}

// Shared state of one AddKey or DeleteKey.
struct KeyOperation {
  RecordStore& store;
  int key_number;
  KeyDescriptor& key;
  SearchEntry entry;
  bool pending = false;  // an item still to be placed one level up
  Item item;
  bool done = true;  // added or deleted
  int depth = 0;
  // Save mode: the key header's before-image, and what of it and of the pages has been
  // journaled in this operation.
  bool saved;
  HeaderImage before;
  bool header_journaled = false;
  std::vector<int32_t> journaled_pages;

  KeyOperation(RecordStore& s, int k, const std::string& text, DataReference reference)
      : store(s),
        key_number(k),
        key(s.keys[k]),
        entry(text, reference),
        saved(s.save_mode),
        before(HeaderImageOf(s, k)) {}

  // In save mode, a page's before-image goes to the journal before its first change in
  // the operation. False when that write failed.
  bool Journal(PageBuffer* buffer) {
    if (!saved) return true;
    for (int32_t page : journaled_pages) {
      if (page == buffer->page) return true;
    }
    // A transaction journals a page once, and a page it gave out never (the header's
    // image takes it back).
    SavedTransaction& transaction = store.transaction;
    if (transaction.open && transaction.HasPage(key_number, buffer->page)) return true;
    JournalPageBuffer(store, *buffer);
    if (!StoreOk) return false;
    journaled_pages.push_back(buffer->page);
    if (transaction.open) transaction.pages.emplace_back(key_number, buffer->page);
    return true;
  }
  // In save mode, the key header's before-image, once per operation: at the first page
  // allocation (with the new free-chain head when the page came from the free chain), or
  // at the end.
  bool JournalKeyHeader(bool after_allocation) {
    if (!saved || header_journaled) return true;
    int32_t chain = after_allocation && key.allocated_from_free ? key.free_head : kNoChainValue;
    JournalHeader(store, key_number, before, chain);
    if (!StoreOk) {
      // The allocation is in the descriptor but its before-image never reached the
      // journal, so the rollback cannot undo it: undo it here.
      int16_t error = StoreError;
      TakeKeyHeader(DecodeKeyHeader(before.data()), key);
      SetStoreError(error);
      return false;
    }
    header_journaled = true;
    return true;
  }

  PageBuffer* Page(int32_t page) {
    PageBuffer* buffer = GetPage(store, key_number, page);
    if (buffer != nullptr && buffer->Page().Count() < 1) {
      ReportDamage(store);
      return nullptr;
    }
    return buffer;
  }
  // Descents deeper than any tree can grow mean a loop in a damaged index.
  bool Deeper() {
    if (++depth > kPathLevels) {
      ReportDamage(store);
      return false;
    }
    return true;
  }
};

// --- Insertion.

// Tries to hand one item of the full page p (at position x of its parent) to one
// neighbour through the parent; false when the chosen neighbour is full too.
bool Rotate(KeyOperation& op, int32_t p, int hi, int x, int32_t parent) {
  PageBuffer* parent_buffer = op.Page(parent);
  if (parent_buffer == nullptr) return false;
  PageImage up = parent_buffer->Page();
  int m = up.Count();
  bool right = x < m;
  int32_t neighbour = right ? up.Child(x + 1) : up.ChildAt(x - 1);
  int separator = right ? x + 1 : x;
  PageBuffer* neighbour_buffer = op.Page(neighbour);
  if (neighbour_buffer == nullptr) return false;
  int nc = neighbour_buffer->Page().Count();
  if (nc >= kPageItems) return false;
  PageBuffer* p_buffer = op.Page(p);
  if (p_buffer == nullptr) return false;
  parent_buffer = op.Page(parent);  // keep the three most recently used
  neighbour_buffer = op.Page(neighbour);
  if (parent_buffer == nullptr || neighbour_buffer == nullptr) return false;
  if (!op.Journal(parent_buffer) || !op.Journal(neighbour_buffer)) return false;
  up = parent_buffer->Page();
  PageImage full = p_buffer->Page();
  PageImage other = neighbour_buffer->Page();
  PageImage& left = right ? full : other;
  PageImage& right_page = right ? other : full;
  int32_t right_number = right ? neighbour : p;

  // Items of the left page, the separator, the items of the right page, with the
  // pending item in its place among p's items.
  std::array<Item, 2 * kPageItems + 2> all;
  int count = 0;
  auto take_page = [&](const PageImage& page, bool is_full) {
    int n = page.Count();
    for (int i = 0; i <= n; ++i) {
      if (i >= 1) all[static_cast<size_t>(count++)] = ItemAt(page, i);
      if (is_full && i == hi) all[static_cast<size_t>(count++)] = op.item;
    }
  };
  take_page(left, right);  // p is the left page when its neighbour is the right one
  Item old_separator = ItemAt(up, separator);
  old_separator.SetChild(right_page.LeftChild());
  all[static_cast<size_t>(count++)] = old_separator;
  take_page(right_page, !right);

  int total = count - 1;  // items that stay in the two pages: nc + 63
  int full_share = (total + 1) / 2;
  int left_count = right ? full_share : total - full_share;
  for (int i = 1; i <= left_count; ++i) SetItem(left, i, all[static_cast<size_t>(i - 1)]);
  left.SetCount(left_count);
  Item new_separator = all[static_cast<size_t>(left_count)];
  right_page.SetLeftChild(new_separator.Child());
  new_separator.SetChild(right_number);
  for (int i = 1; i <= total - left_count; ++i) {
    SetItem(right_page, i, all[static_cast<size_t>(left_count + i)]);
  }
  right_page.SetCount(total - left_count);
  SetItem(up, separator, new_separator);
  MarkPageDirty(p_buffer);
  MarkPageDirty(neighbour_buffer);
  MarkPageDirty(parent_buffer);
  return true;
}

// Places the pending item into page p after item hi; p is at position x of parent.
void Place(KeyOperation& op, int32_t p, int hi, int x, int32_t parent) {
  PageBuffer* buffer = op.Page(p);
  if (buffer == nullptr) return;
  if (!op.Journal(buffer)) return;
  PageImage page = buffer->Page();
  int n = page.Count();
  if (n < kPageItems) {
    for (int i = n; i >= hi + 1; --i) SetItem(page, i + 1, ItemAt(page, i));
    SetItem(page, hi + 1, op.item);
    page.SetCount(n + 1);
    op.pending = false;
    MarkPageDirty(buffer);
    return;
  }
  if (p != op.key.root) {
    if (Rotate(op, p, hi, x, parent)) {
      op.pending = false;
      return;
    }
    if (!StoreOk) return;
  }
  // Split: of the 63 items, 1..31 stay, 32 goes up, 33..63 move to a new right page.
  int32_t q = 0;
  PageBuffer* right_buffer = NewPage(op.store, op.key_number, &q);
  if (right_buffer == nullptr) return;
  if (!op.JournalKeyHeader(true)) return;  // a file write only: the buffer stays bound
  buffer = op.Page(p);
  if (buffer == nullptr) return;
  page = buffer->Page();
  std::array<Item, kPageItems + 1> all;
  int count = 0;
  for (int i = 1; i <= n; ++i) {
    if (i == hi + 1) all[static_cast<size_t>(count++)] = op.item;
    all[static_cast<size_t>(count++)] = ItemAt(page, i);
  }
  if (hi == n) all[static_cast<size_t>(count++)] = op.item;
  PageImage right = right_buffer->Page();
  for (int i = 1; i <= kMinPageItems; ++i) SetItem(page, i, all[static_cast<size_t>(i - 1)]);
  page.SetCount(kMinPageItems);
  Item middle = all[kMinPageItems];
  for (int i = 1; i <= kMinPageItems; ++i) {
    SetItem(right, i, all[static_cast<size_t>(kMinPageItems + i)]);
  }
  right.SetCount(kMinPageItems);
  right.SetLeftChild(middle.Child());
  middle.SetChild(q);
  op.item = middle;
  op.pending = true;
  MarkPageDirty(right_buffer);
  MarkPageDirty(buffer);
}

void Insert(KeyOperation& op, int32_t p, int x, int32_t parent) {
  if (p == 0) {
    Item item;
    PutInt32(item.bytes.data() + kItemReference, op.entry.reference);
    item.SetChild(0);
    item.bytes[kItemKey] = static_cast<unsigned char>(op.entry.length);
    std::memcpy(item.bytes.data() + kItemKey + 1, op.entry.text,
                static_cast<size_t>(op.entry.length));
    op.item = item;
    op.pending = true;
    return;
  }
  if (!op.Deeper()) return;
  PageBuffer* buffer = op.Page(p);
  if (buffer == nullptr) return;
  PageSearch search = SearchPage(buffer->Page(), op.entry, op.key.duplicates);
  if (search.found) {
    op.done = false;
    return;
  }
  int32_t child = buffer->Page().ChildAt(search.hi);
  Insert(op, child, search.hi, p);
  if (!StoreOk) return;
  if (op.pending) Place(op, p, search.hi, x, parent);
}

// --- Deletion.

// Repairs page c (underflowed to 30 items) at position x of parent; returns whether the
// parent underflowed in turn.
bool Repair(KeyOperation& op, int32_t parent, int x, int32_t c) {
  PageBuffer* parent_buffer = op.Page(parent);
  if (parent_buffer == nullptr) return false;
  int m = parent_buffer->Page().Count();
  bool right = x < m;
  int separator = right ? x + 1 : x;
  int32_t neighbour =
      right ? parent_buffer->Page().Child(x + 1) : parent_buffer->Page().ChildAt(x - 1);
  PageBuffer* neighbour_buffer = op.Page(neighbour);
  if (neighbour_buffer == nullptr) return false;
  PageBuffer* c_buffer = GetPage(op.store, op.key_number, c);  // may hold fewer than one
  if (c_buffer == nullptr) return false;
  parent_buffer = op.Page(parent);
  neighbour_buffer = op.Page(neighbour);
  if (parent_buffer == nullptr || neighbour_buffer == nullptr) return false;
  if (!op.Journal(parent_buffer) || !op.Journal(c_buffer) || !op.Journal(neighbour_buffer)) {
    return false;
  }
  PageImage up = parent_buffer->Page();
  PageImage page = c_buffer->Page();
  PageImage other = neighbour_buffer->Page();
  int n = page.Count();
  int nc = other.Count();
  int k = (nc - 30) / 2;
  if (k < 0 || (k == 0 && n + nc + 1 > kPageItems)) {
    ReportDamage(op.store);  // counts no sound tree can have
    return false;
  }
  Item down = ItemAt(up, separator);
  if (right && k > 0) {
    down.SetChild(other.LeftChild());
    SetItem(page, n + 1, down);
    for (int i = 1; i <= k - 1; ++i) SetItem(page, n + 1 + i, ItemAt(other, i));
    Item raised = ItemAt(other, k);
    other.SetLeftChild(raised.Child());
    raised.SetChild(neighbour);
    SetItem(up, separator, raised);
    for (int i = 1; i <= nc - k; ++i) SetItem(other, i, ItemAt(other, k + i));
    other.SetCount(nc - k);
    page.SetCount(n + k);
    MarkPageDirty(c_buffer);
    MarkPageDirty(neighbour_buffer);
    MarkPageDirty(parent_buffer);
    return false;
  }
  if (right) {
    // Merge the right neighbour into c.
    down.SetChild(other.LeftChild());
    SetItem(page, n + 1, down);
    for (int i = 1; i <= nc; ++i) SetItem(page, n + 1 + i, ItemAt(other, i));
    page.SetCount(n + 1 + nc);
    for (int i = separator; i < m; ++i) SetItem(up, i, ItemAt(up, i + 1));
    up.SetCount(m - 1);
    MarkPageDirty(c_buffer);
    MarkPageDirty(parent_buffer);
    FreePage(neighbour_buffer);
    if (!StoreOk) return false;
    return m - 1 < kMinPageItems;
  }
  if (k > 0) {
    // Borrow from the left neighbour.
    for (int i = n; i >= 1; --i) SetItem(page, i + k, ItemAt(page, i));
    down.SetChild(page.LeftChild());
    SetItem(page, k, down);
    for (int i = 1; i <= k - 1; ++i) SetItem(page, i, ItemAt(other, nc - k + 1 + i));
    Item raised = ItemAt(other, nc - k + 1);
    page.SetLeftChild(raised.Child());
    raised.SetChild(c);
    SetItem(up, separator, raised);
    other.SetCount(nc - k);
    page.SetCount(n + k);
    MarkPageDirty(c_buffer);
    MarkPageDirty(neighbour_buffer);
    MarkPageDirty(parent_buffer);
    return false;
  }
  // Merge c into the left neighbour; the parent loses its last item.
  down.SetChild(page.LeftChild());
  SetItem(other, nc + 1, down);
  for (int i = 1; i <= n; ++i) SetItem(other, nc + 1 + i, ItemAt(page, i));
  other.SetCount(nc + 1 + n);
  up.SetCount(m - 1);
  MarkPageDirty(neighbour_buffer);
  MarkPageDirty(parent_buffer);
  FreePage(c_buffer);
  if (!StoreOk) return false;
  return m - 1 < kMinPageItems;
}

// Replaces item k of page p by its in-order predecessor, the last item of the rightmost
// leaf below c; returns whether c underflowed.
bool TakePredecessor(KeyOperation& op, int32_t c, int32_t p, int k) {
  if (!op.Deeper()) return false;
  PageBuffer* buffer = op.Page(c);
  if (buffer == nullptr) return false;
  int n = buffer->Page().Count();
  int32_t last_child = buffer->Page().Child(n);
  if (last_child != 0) {
    bool underflow = TakePredecessor(op, last_child, p, k);
    if (!StoreOk || !underflow) return false;
    buffer = op.Page(c);
    if (buffer == nullptr) return false;
    return Repair(op, c, buffer->Page().Count(), last_child);
  }
  PageBuffer* p_buffer = op.Page(p);
  buffer = op.Page(c);
  if (p_buffer == nullptr || buffer == nullptr) return false;
  if (!op.Journal(buffer) || !op.Journal(p_buffer)) return false;
  PageImage leaf = buffer->Page();
  PageImage inner = p_buffer->Page();
  Item predecessor = ItemAt(leaf, n);
  predecessor.SetChild(inner.Child(k));
  SetItem(inner, k, predecessor);
  leaf.SetCount(n - 1);
  MarkPageDirty(buffer);
  MarkPageDirty(p_buffer);
  return n - 1 < kMinPageItems;
}

bool Remove(KeyOperation& op, int32_t p) {
  if (p == 0) {
    op.done = false;
    return false;
  }
  if (!op.Deeper()) return false;
  PageBuffer* buffer = op.Page(p);
  if (buffer == nullptr) return false;
  PageImage page = buffer->Page();
  PageSearch search = SearchPage(page, op.entry, op.key.duplicates);
  int32_t child = page.ChildAt(search.hi);
  bool child_underflow;
  if (search.found) {
    if (child == 0) {
      if (!op.Journal(buffer)) return false;
      int n = page.Count();
      for (int i = search.mid; i < n; ++i) SetItem(page, i, ItemAt(page, i + 1));
      page.SetCount(n - 1);
      MarkPageDirty(buffer);
      return n - 1 < kMinPageItems;
    }
    child_underflow = TakePredecessor(op, child, p, search.mid);
  } else {
    child_underflow = Remove(op, child);
  }
  if (!StoreOk || !child_underflow) return false;
  return Repair(op, p, search.hi, child);
}

// In save mode every key change ends on disk: the journal forced (except in networked
// shared use), the entry count changed by `change`, every page and the header written,
// and the index file forced.
void WriteSavedKeyChange(KeyOperation& op, int change) {
  RecordStore& store = op.store;
  if (!op.JournalKeyHeader(false)) return;
  if (store.transaction.open) {
    // The pages and the header reach the file at the transaction's commit.
    if (change != 0) {
      op.key.entry_count += change;
      op.key.header_dirty = true;
    }
    return;
  }
  if (!NetworkedShared(store)) {
    ForceJournal(store);
    if (!StoreOk) return;
    ClearJournalMarks();
  }
  if (change != 0) {
    op.key.entry_count += change;
    op.key.header_dirty = true;
  }
  FlushIndex(store, false);
  if (!StoreOk) return;
  if (!NetworkedShared(store)) {
    bool kept = true;
    CommitFile(store.index, SharedAndNetworkActive(store), &kept);
  }
}

// Ends an insertion or deletion. In save mode it is committed, or rolled back from the
// journal. Otherwise a failed one that had changed a page may have left the tree without
// some of its entries, so the store must be rebuilt.
void EndKeyOperation(KeyOperation& op, uint64_t changes_before, int16_t rolled_back) {
  if (op.saved) {
    const bool in_transaction = op.store.transaction.open;
    EndSavedOperation(op.store, rolled_back);
    // Inside a transaction the journal is forced only at its commit: until then the
    // marks keep every journaled page from reaching the file first.
    if (!in_transaction) ClearJournalMarks();
    return;
  }
  if (!StoreOk && op.store.page_changes != changes_before) MarkForRebuild(op.store);
}

}  // namespace

void AddKey(RecordStore& store, int key_number, DataReference reference, const std::string& key) {
  ResetStoreStatus();
  if (key_number < 1 || key_number > store.key_count) {
    SetStoreError(kErrAddKeyNumber);
    return;
  }
  KeyOperation op(store, key_number, key, reference);
  if (op.entry.length > op.key.key_length) {
    SetStoreError(kErrKeyTooLong);
    return;
  }
  const uint64_t changes = store.page_changes;
  [&] {
    MarkStoreModified(store);
    if (!StoreOk) return;
    op.key.cursor_valid = false;
    Insert(op, op.key.root, 0, 0);
    if (!StoreOk) return;
    if (op.pending) {
      int32_t root = 0;
      PageBuffer* buffer = NewPage(store, key_number, &root);
      if (buffer == nullptr) return;
      if (!op.JournalKeyHeader(true)) return;
      PageImage page = buffer->Page();
      page.SetCount(1);
      page.SetLeftChild(op.key.root);
      SetItem(page, 1, op.item);
      MarkPageDirty(buffer);
      op.key.root = root;
      op.key.header_dirty = true;
    }
    if (op.saved) {
      WriteSavedKeyChange(op, op.done ? 1 : 0);
      return;
    }
    if (op.done) {
      op.key.entry_count += 1;
      op.key.header_dirty = true;
    }
  }();
  EndKeyOperation(op, changes, kErrSaveAddKey);
  if (!StoreOk) return;
  StoreOk = op.done;
  if (!StoreOk) SetStoreError(kErrEntryExists);
}

void DeleteKey(RecordStore& store, int key_number, DataReference reference,
               const std::string& key) {
  ResetStoreStatus();
  if (key_number < 1 || key_number > store.key_count) {
    SetStoreError(kErrDeleteKeyNumber);
    return;
  }
  KeyOperation op(store, key_number, key, reference);
  const uint64_t changes = store.page_changes;
  [&] {
    MarkStoreModified(store);
    if (!StoreOk) return;
    if (!op.JournalKeyHeader(false)) return;
    op.key.cursor_valid = false;
    bool underflow = Remove(op, op.key.root);
    if (!StoreOk) return;
    if (underflow) {
      // The root may hold no item at all now: it is fetched without that check.
      PageBuffer* buffer = GetPage(store, key_number, op.key.root);
      if (buffer == nullptr) return;
      if (buffer->Page().Count() == 0) {
        if (!op.Journal(buffer)) return;
        op.key.root = buffer->Page().LeftChild();
        op.key.header_dirty = true;
        FreePage(buffer);
        if (!StoreOk) return;
      }
    }
    if (op.saved) {
      WriteSavedKeyChange(op, op.done ? -1 : 0);
      return;
    }
    if (op.done) {
      op.key.entry_count -= 1;
      op.key.header_dirty = true;
    }
  }();
  EndKeyOperation(op, changes, kErrSaveDeleteKey);
  if (!StoreOk) return;
  StoreOk = op.done;
  if (!StoreOk) SetStoreError(kErrNoSuchEntry);
}

}  // namespace dorvik
