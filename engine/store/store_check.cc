/*
 * Checks an open store's structure and reports each fault it finds as a line of text. It follows
 * the data file's free chain, then walks each key's index tree in key order and follows that key's
 * free chain. It marks every page it meets and reports pages met twice, pages out of range and
 * pages never met. An optional sink receives every index entry in key order and a per-key verdict;
 * EntryDigest folds such entries into sums that do not depend on the order they arrive in.
 */
#include "engine/store/store_check.h"

#include <algorithm>
#include <limits>
#include <sstream>

#include "engine/base/bytes.h"
#include "engine/base/status.h"
#include "engine/files/files.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "engine/sections/sections.h"

namespace dorvik {
namespace {

// The largest position the files floor can read at: sections given out past it are
// reported, never read at a position that wrapped around.
template <typename File, typename Position, typename Count, typename Buffer>
Position PositionOf(void (*)(File&, Position, Count, Buffer));
// PositionOf is only declared: decltype takes the type of ReadAt's position parameter from it, so
// the limit follows that type.
constexpr int64_t kLargestPosition = std::numeric_limits<decltype(PositionOf(&ReadAt))>::max();

// Checks one key: the tree walk and free chain mark pages in seen, and the leftovers are reported
// at the end.
struct KeyCheck {
  RecordStore& store;
  int key_number;
  KeyDescriptor& key;
  std::vector<std::string>& problems;
  KeyEntrySink* sink;
  std::vector<bool> seen;  // per page: met in the tree or on the free chain
  int leaf_depth = -1;
  int64_t entries = 0;
  bool have_last = false;
  unsigned char last_key[256] = {};  // length byte first, as in the page
  DataReference last_reference = 0;

  KeyCheck(RecordStore& s, int k, std::vector<std::string>& list, KeyEntrySink* to)
      : store(s), key_number(k), key(s.keys[static_cast<size_t>(k)]), problems(list), sink(to) {}

  void Problem(const std::string& text) {
    std::ostringstream out;
    out << "key " << key_number << ": " << text;
    problems.push_back(out.str());
  }

  // Accepts a page only once and only within 1..allocated, so a cycle or a shared child is
  // reported once and never walked again.
  bool Visit(int32_t page, const std::string& what) {
    if (page < 1 || page > key.allocated) {
      Problem(what + " refers to page " + std::to_string(page) + " outside 1.." +
              std::to_string(key.allocated));
      return false;
    }
    if (seen[static_cast<size_t>(page)]) {
      Problem("page " + std::to_string(page) + " is reached twice");
      return false;
    }
    seen[static_cast<size_t>(page)] = true;
    return true;
  }

  // Walks the tree in order, child i before key i+1, so every key can be compared with the one met
  // just before it, even across pages.
  void Walk(int32_t page, int depth, bool is_root) {
    if (depth > kPathLevels) {
      Problem("tree deeper than 8 levels");
      return;
    }
    PageBuffer* buffer = GetPage(store, key_number, page);
    if (buffer == nullptr) {
      Problem("page " + std::to_string(page) + " cannot be read (error " +
              std::to_string(StoreError) + ")");
      return;
    }
    // Copy the page: the walk below reuses the pool.
    std::vector<unsigned char> image(buffer->image.begin(), buffer->image.end());
    PageImage copy{image.data()};
    int n = copy.Count();
    // The root may hold a single item. A count outside 1..kPageItems ends the walk of this page,
    // since its children and keys cannot be found.
    int minimum = is_root ? 1 : kMinPageItems;
    if (n < minimum || n > kPageItems) {
      Problem("page " + std::to_string(page) + " holds " + std::to_string(n) + " items");
      if (n < 1 || n > kPageItems) return;
    }
    // A zero left child marks a leaf: any nonzero child on it, or a zero child on an inner page,
    // is reported.
    bool leaf = copy.LeftChild() == 0;
    for (int i = 0; i <= n; ++i) {
      int32_t child = copy.ChildAt(i);
      if ((child == 0) != leaf) {
        Problem("page " + std::to_string(page) + " mixes leaf and inner children");
      }
      if (child != 0 && Visit(child, "page " + std::to_string(page))) {
        Walk(child, depth + 1, false);
      }
      if (i == n) break;
      const unsigned char* text = copy.Key(i + 1);
      DataReference reference = copy.Reference(i + 1);
      // Duplicate keys are ordered by their data reference, so any result of zero or more is a
      // fault.
      if (have_last) {
        int order = CompareKeys(last_key + 1, last_key[0], text + 1, text[0], last_reference,
                                reference, key.duplicates);
        if (order >= 0) {
          Problem("entries out of order at page " + std::to_string(page) + " item " +
                  std::to_string(i + 1));
        }
      }
      have_last = true;
      // Keeps the length byte and text; 256 bytes hold any length a byte can give.
      std::copy(text, text + 1 + text[0], last_key);
      last_reference = reference;
      ++entries;
      if (sink != nullptr) sink->Entry(key_number, text + 1, text[0], reference);
    }
    // The first leaf met sets the depth that every other leaf must match.
    if (leaf) {
      if (leaf_depth < 0) leaf_depth = depth;
      if (leaf_depth != depth)
        Problem("leaves at depths " + std::to_string(leaf_depth) + " and " + std::to_string(depth));
    }
  }

  void FreeChain() {
    int32_t page = key.free_head;
    int32_t count = 0;
    // A cycle ends here, because Visit refuses a page it has met before.
    while (page != -1) {
      if (!Visit(page, "the free chain")) return;
      ++count;
      int32_t next = ReadFreeLink(store, key_number, page);
      if (!StoreOk) {
        Problem("free page " + std::to_string(page) + " cannot be read");
        return;
      }
      page = next;
    }
    if (count != key.free_count) {
      Problem("free chain holds " + std::to_string(count) + " pages, header says " +
              std::to_string(key.free_count));
    }
  }

  // The sink learns whether this key added any problem.
  void Run() {
    size_t problems_before = problems.size();
    Check();
    if (sink != nullptr) sink->KeyDone(key_number, problems.size() == problems_before);
  }

  void Check() {
    // Beyond this limit the pages could not be read at their real positions, so nothing more is
    // checked.
    if (key.allocated < 0 ||
        int64_t{key.allocated} * store.index_section_length > kLargestPosition) {
      Problem("pages allocated " + std::to_string(key.allocated));
      return;
    }
    // Pages count from 1; slot 0 is unused.
    seen.assign(static_cast<size_t>(key.allocated) + 1, false);
    // A root of 0 means an empty tree, which then must hold 0 entries.
    if (key.root != 0 && Visit(key.root, "the root")) Walk(key.root, 1, true);
    if (entries != key.entry_count) {
      Problem("tree holds " + std::to_string(entries) + " entries, header says " +
              std::to_string(key.entry_count));
    }
    FreeChain();
    // Runs after both the tree and the free chain, so only pages that neither reached are
    // reported.
    for (int32_t page = 1; page <= key.allocated; ++page) {
      if (seen[static_cast<size_t>(page)] == 0) {
        Problem("page " + std::to_string(page) + " is neither in the tree nor free");
      }
    }
  }
};

void CheckDataChain(RecordStore& store, std::vector<std::string>& problems) {
  KeyDescriptor& data = store.keys[0];
  if (data.allocated < 0 || int64_t{data.allocated} * data.slot_length > kLargestPosition) {
    problems.push_back("data file: sections allocated " + std::to_string(data.allocated));
    return;
  }
  std::vector<bool> seen(static_cast<size_t>(data.allocated) + 1, false);
  int32_t section = data.free_head;
  int32_t count = 0;
  // A chain ends at -1. A section met twice ends the loop, so a cycle is reported instead of
  // followed.
  while (section != -1) {
    if (section < 1 || section > data.allocated) {
      problems.push_back("data file: free chain refers to section " + std::to_string(section));
      return;
    }
    if (seen[static_cast<size_t>(section)]) {
      problems.push_back("data file: free chain meets section " + std::to_string(section) +
                         " twice");
      return;
    }
    seen[static_cast<size_t>(section)] = true;
    ++count;
    int32_t next = ReadFreeLink(store, 0, section);
    if (!StoreOk) {
      problems.push_back("data file: free section " + std::to_string(section) + " cannot be read");
      return;
    }
    section = next;
  }
  if (count != data.free_count) {
    problems.push_back("data file: free chain holds " + std::to_string(count) +
                       " sections, header says " + std::to_string(data.free_count));
  }
}

// Spreads every input bit over the whole word with xor-shifts and multiplications.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

// Hashes one entry on two independent lanes. The reference, key number and length enter the seed,
// so texts that differ only in trailing zero bytes still hash apart.
void EntryDigest::Add(int key_number, DataReference reference, const unsigned char* text,
                      size_t length) {
  uint64_t x = Mix(0x243f6a8885a308d3ULL ^ (uint64_t{static_cast<uint32_t>(reference)} << 8) ^
                   static_cast<uint64_t>(key_number) ^ (uint64_t{length} << 40));
  uint64_t y = Mix(0x13198a2e03707344ULL + x);
  // A 10-byte text gives two words: bytes 0..7, then bytes 8 and 9 with six zero bytes.
  for (size_t i = 0; i < length; i += 8) {
    uint64_t word = 0;  // eight bytes of the text at a time, the last ones padded with 0
    for (size_t j = i; j < std::min(length, i + 8); ++j) word |= uint64_t{text[j]} << (8 * (j - i));
    x = Mix(x ^ word);
    y = Mix(y + word + 0x9e3779b97f4a7c15ULL);
  }
  // Addition commutes, so a and b are the same whatever order the entries arrive in.
  a += x;
  b += Mix(y ^ x);
  ++count;
}

std::vector<std::string> CheckStore(RecordStore& store) {
  return CheckStore(store, nullptr);
}

std::vector<std::string> CheckStore(RecordStore& store, KeyEntrySink* sink) {
  std::vector<std::string> problems;
  CheckDataChain(store, problems);
  for (int k = 1; k <= store.key_count; ++k) {
    KeyCheck check(store, k, problems, sink);
    check.Run();
  }
  // Read errors have already become problem lines, so the status is cleared.
  ResetStoreStatus();
  return problems;
}

}  // namespace dorvik
