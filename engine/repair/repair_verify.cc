/*
 * Decides whether a repaired store is sound by gathering two sets of facts and comparing them.
 * CheckStore walks the index trees and, through EntryCollector, digests each key's entries and
 * notes the first entry that points at no listed record. Separately, the free chain and then every
 * record's chain are walked over one shared owner array, and builder gives the keys each record
 * should have. The check fails with a one-line problem for a section no walk reached, a stray
 * entry, or digests that differ.
 */
#include "engine/repair/repair_verify.h"

#include <algorithm>

#include "engine/base/bytes.h"
#include "engine/base/status.h"
#include "engine/data/data_file.h"
#include "engine/format/data_format.h"
#include "engine/keys/keys.h"
#include "engine/sections/sections.h"
#include "engine/store/store_check.h"

namespace dorvik {
namespace {

std::string Section(int32_t number) {
  return "section " + std::to_string(number);
}

// Walks one record's chain, marking its sections; false with the problem when a step is
// not sound. The record's bytes go to *bytes.
bool WalkRecord(RecordStore& store, DataReference head, std::vector<uint8_t>& owner,
                std::vector<uint8_t>* bytes, std::string* problem) {
  const int32_t length = store.SectionLength();
  const int32_t sections = store.DataDescriptor().allocated;
  std::vector<uint8_t> section(static_cast<size_t>(length));
  bytes->clear();
  const std::string what = "record " + std::to_string(head) + ": ";
  int32_t current = head;
  bool first = true;
  for (;;) {
    // The chain is checked link by link: a link of 0 or one past the file's allocated sections
    // stops the walk.
    if (current < 1 || current > sections) {
      *problem = what + "its chain reaches " + Section(current) + ", outside the data file";
      return false;
    }
    // owner is shared across calls. A section marked by the free chain, by an earlier record, or
    // earlier in this same chain stops the walk, so a looping chain ends here.
    if (owner[static_cast<size_t>(current)] != 0) {
      *problem = what + Section(current) + " is free or part of another chain";
      return false;
    }
    owner[static_cast<size_t>(current)] = 1;
    GetRecord(store, current, section.data());
    // A read failure returns without setting a problem; the status tells of it.
    if (!StoreOk) return false;
    if (first ? GetInt32(section.data()) != 0
              : section[kContinuationMarkOffset] != kContinuationMark) {
      *problem =
          what + Section(current) + " is not a " + (first ? "head" : "continuation") + " section";
      return false;
    }
    SectionTrailer trailer = DecodeSectionTrailer(section.data() + TrailerOffset(length));
    const int32_t capacity = first ? HeadCapacity(length) : ContinuationCapacity(length);
    // A section may hold at most its capacity, and every section that has a successor must be
    // exactly full. The running total may not pass kMaxVarRecordLength. For example, a head
    // holding fewer than HeadCapacity bytes that still links on fails.
    if (trailer.length > capacity || (trailer.next != 0 && trailer.length != capacity) ||
        bytes->size() + trailer.length > static_cast<size_t>(kMaxVarRecordLength)) {
      *problem = what + Section(current) + " holds a wrong length";
      return false;
    }
    const int skip = first ? kHeadPayload : kContinuationPayload;
    bytes->insert(bytes->end(), section.begin() + skip, section.begin() + skip + trailer.length);
    if (trailer.next == 0) return true;
    current = trailer.next;
    first = false;
  }
}

// The entries of every tree as the checker walks it: their digest per key, and the first
// entry that points to no record.
class EntryCollector : public KeyEntrySink {
 public:
  EntryCollector(const std::vector<bool>& is_record, int key_count)
      : is_record_(is_record),
        found(static_cast<size_t>(key_count) + 1),
        stray(static_cast<size_t>(key_count) + 1, 0) {}
  void Entry(int key_number, const unsigned char* text, int length,
             DataReference reference) override {
    const auto k = static_cast<size_t>(key_number);
    found[k].Add(key_number, reference, text, static_cast<size_t>(length));
    const bool record = reference >= 1 && static_cast<size_t>(reference) < is_record_.size() &&
                        is_record_[static_cast<size_t>(reference)];
    // Only the first stray per key is kept. A reference of 0 is stored as -1, because 0 in stray
    // means none yet.
    if (!record && stray[k] == 0) stray[k] = reference == 0 ? -1 : reference;
  }
  void KeyDone(int /*key_number*/, bool /*sound*/) override {}

  const std::vector<bool>& is_record_;
  std::vector<EntryDigest> found;
  std::vector<DataReference> stray;  // per key: the first entry's reference that is no record
};

}  // namespace

bool VerifyRepairedStore(RecordStore& store, const std::vector<DataReference>& records,
                         KeyBuilder builder, std::string* problem) {
  ResetStoreStatus();
  const int32_t sections = store.DataDescriptor().allocated;
  const int32_t length = store.SectionLength();
  std::vector<bool> is_record(static_cast<size_t>(std::max(sections, 0)) + 1, false);
  for (DataReference head : records) {
    // Heads outside 1..sections are never marked, so a tree entry pointing at one counts as stray.
    if (head >= 1 && head <= sections) is_record[static_cast<size_t>(head)] = true;
  }
  EntryCollector entries(is_record, store.key_count);
  std::vector<std::string> problems = CheckStore(store, &entries);
  // The first problem CheckStore finds is reported as it stands. The walks below rely on the
  // structure CheckStore accepted.
  if (!problems.empty()) {
    *problem = problems.front();
    return false;
  }
  // Per section: 0 not yet met, 1 part of a record, 2 free.
  std::vector<uint8_t> owner(static_cast<size_t>(sections) + 1, 0);
  for (int32_t s = store.DataDescriptor().free_head; s != -1;) {
    owner[static_cast<size_t>(s)] = 2;  // the check found the chain sound
    s = ReadFreeLink(store, 0, s);
    if (!StoreOk) return false;
  }
  std::vector<EntryDigest> expected(static_cast<size_t>(store.key_count) + 1);
  std::vector<uint8_t> bytes;
  for (DataReference head : records) {
    if (!WalkRecord(store, head, owner, &bytes, problem)) return false;
    // The builder may read as far as any field of the record: a buffer that reaches far.
    bytes.resize(static_cast<size_t>(kMaxVarRecordLength) + 1);
    for (int k = 1; k <= store.key_count; ++k) {
      std::string key = builder(bytes.data(), static_cast<int16_t>(k)).substr(0, kMaxKeyLength);
      // With a key length of 8 and builder text ABCDEFGHIJ, the key becomes ABCDEFGH, the text the
      // tree should hold.
      key.resize(std::min<size_t>(key.size(), store.keys[static_cast<size_t>(k)].key_length));
      expected[static_cast<size_t>(k)].Add(
          k, head, reinterpret_cast<const unsigned char*>(key.data()), key.size());
    }
  }
  std::vector<uint8_t> section(static_cast<size_t>(length));
  // Any section still 0 after the free and record walks is unaccounted for. Its first word tells a
  // lost head (0) from other stray data.
  for (int32_t s = 1; s <= sections; ++s) {
    if (owner[static_cast<size_t>(s)] != 0) continue;
    GetRecord(store, s, section.data());
    if (!StoreOk) return false;
    *problem =
        Section(s) + (GetInt32(section.data()) == 0 ? " is the head of a record that no key finds"
                                                    : " belongs to no record and is not free");
    return false;
  }
  for (int k = 1; k <= store.key_count; ++k) {
    const auto i = static_cast<size_t>(k);
    const std::string what = "key " + std::to_string(k) + ": ";
    if (entries.stray[i] != 0) {
      *problem = what + "an entry points to " + Section(std::max(entries.stray[i], 0)) +
                 ", which is no record";
      return false;
    }
    if (!(entries.found[i] == expected[i])) {
      *problem = what + "its " + std::to_string(entries.found[i].count) +
                 " entries are not the keys of its " + std::to_string(expected[i].count) +
                 " records, each once";
      return false;
    }
  }
  return true;
}

}  // namespace dorvik
