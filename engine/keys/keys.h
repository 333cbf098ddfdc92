// The keys of a store: one B-tree per key in the index file, of order 31 (a page holds
// at most 62 items, every page but the root at least 31). Entries are (key text, data
// reference) pairs in CompareKeys order. Each key has a cursor that NextKey moves along
// the entries and that can re-find its place after the tree changed (resume).
#pragma once

#include <cstdint>
#include <string>

#include "engine/state/record_store.h"

namespace dorvik {

// -1, 0 or +1: the key bytes compared as unsigned values, a prefix before the longer key;
// equal texts are ordered by data reference when duplicates are allowed, else equal.
int CompareKeys(const unsigned char* a, int a_length, const unsigned char* b, int b_length,
                DataReference a_reference, DataReference b_reference, bool duplicates);

// Places the cursor before the smallest entry greater than (key, reference); StoreOk
// tells whether the entry itself was found (no error number). For a key without
// duplicates a found entry returns its stored reference. 10172: key number out of range.
void FindKeyPosition(RecordStore& store, int key_number, DataReference& reference,
                     const std::string& key);
// The next entry after the cursor: 10172 key number out of range, 10255 cursor not valid
// and resume not enabled, 10250 no further entry (the next call starts again).
void NextKey(RecordStore& store, int key_number, DataReference& reference, std::string& key);
// Puts the cursor before the first entry: the next NextKey returns the first entry
// (10172 key number out of range).
void RewindKey(RecordStore& store, int key_number);
void EnableKeyResume(RecordStore& store, int key_number);
int32_t UsedKeys(RecordStore& store, int key_number);

// Adds an entry: 10178 key number out of range, 10125 key longer than the key length,
// 10230 the entry exists. A key of more than 30 characters is taken as its first 30.
void AddKey(RecordStore& store, int key_number, DataReference reference, const std::string& key);
// Deletes an entry: 10179 key number out of range, 10220 no such entry.
void DeleteKey(RecordStore& store, int key_number, DataReference reference, const std::string& key);

}  // namespace dorvik
