// The store integrity checker: walks every key's tree and every free chain and lists
// what is wrong, for tests now and for a repair tool. An empty list means a sound store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/state/record_store.h"

namespace dorvik {

// Checks, for every key: entry order under CompareKeys, 1..62 items in the root and
// 31..62 in every other page, all leaves at one depth, child references within the
// pages allocated, the header's entry count, and that every page of the key is in its
// tree or on its free chain exactly once; and for the data file its free chain (count,
// no loop, no section twice). Reads pages through the page pool (so unwritten changes
// count) and free-chain links from the files.
//
// The walk holds the images of the pages on one path (at most 8) and one bit per page of
// the key it walks: nothing per entry.
std::vector<std::string> CheckStore(RecordStore& store);

// What the walk meets, for a caller that compares every entry with something of its own
// while each tree is read once: the entries of key k in the walk's order (which is the
// key's order when the tree is sound), then KeyDone with whether the checker found
// nothing wrong with key k. Entries of a tree with problems may be incomplete.
class KeyEntrySink {
 public:
  virtual ~KeyEntrySink() = default;
  virtual void Entry(int key_number, const unsigned char* text, int length,
                     DataReference reference) = 0;
  virtual void KeyDone(int key_number, bool sound) = 0;
};
std::vector<std::string> CheckStore(RecordStore& store, KeyEntrySink* sink);

// An order-free 128-bit digest of a set of (key number, reference, key text) entries,
// with their count: the entries of a tree and the keys of the records they should be
// compared in one pass each, in memory that does not grow with them. Two different sets
// give the same digest only by a chance of the order of 2^-64.
struct EntryDigest {
  uint64_t a = 0;
  uint64_t b = 0;
  int64_t count = 0;
  void Add(int key_number, DataReference reference, const unsigned char* text, size_t length);
  bool operator==(const EntryDigest&) const = default;
};

}  // namespace dorvik
