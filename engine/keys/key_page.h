// Internal to the key operations: the search key and the binary search within a page.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "engine/format/index_format.h"
#include "engine/keys/keys.h"

namespace dorvik {

// An entry being looked for: up to 30 key characters and a data reference.
struct SearchEntry {
  unsigned char text[kMaxKeyLength] = {};
  int length = 0;
  DataReference reference = 0;

  SearchEntry(const std::string& key, DataReference ref) : reference(ref) {
    length = static_cast<int>(std::min<size_t>(key.size(), kMaxKeyLength));
    std::memcpy(text, key.data(), static_cast<size_t>(length));
  }
};

struct PageSearch {
  bool found = false;
  int mid = 0;  // the equal item when found
  int hi = 0;   // items smaller than the entry when not found
};

// Binary search of a page of 1..62 items.
inline PageSearch SearchPage(const PageImage& page, const SearchEntry& entry, bool duplicates) {
  int lo = 1;
  int hi = page.Count();
  int mid = 0;
  do {
    mid = (lo + hi) / 2;
    const unsigned char* key = page.Key(mid);
    int result = CompareKeys(entry.text, entry.length, key + 1, key[0], entry.reference,
                             page.Reference(mid), duplicates);
    if (result <= 0) hi = mid - 1;
    if (result >= 0) lo = mid + 1;
  } while (hi >= lo);
  PageSearch search;
  search.found = lo - hi > 1;
  search.mid = mid;
  search.hi = hi;
  return search;
}

}  // namespace dorvik
