#include "engine/repair/repair_verify.h"

#include <algorithm>
#include <map>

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
    if (current < 1 || current > sections) {
      *problem = what + "its chain reaches " + Section(current) + ", outside the data file";
      return false;
    }
    if (owner[static_cast<size_t>(current)] != 0) {
      *problem = what + Section(current) + " is free or part of another chain";
      return false;
    }
    owner[static_cast<size_t>(current)] = 1;
    GetRecord(store, current, section.data());
    if (!StoreOk) return false;
    if (first ? GetInt32(section.data()) != 0
              : section[kContinuationMarkOffset] != kContinuationMark) {
      *problem =
          what + Section(current) + " is not a " + (first ? "head" : "continuation") + " section";
      return false;
    }
    SectionTrailer trailer = DecodeSectionTrailer(section.data() + TrailerOffset(length));
    const int32_t capacity = first ? HeadCapacity(length) : ContinuationCapacity(length);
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

}  // namespace

bool VerifyRepairedStore(RecordStore& store, const std::vector<DataReference>& records,
                         KeyBuilder builder, std::string* problem) {
  ResetStoreStatus();
  std::vector<std::string> problems = CheckStore(store);
  if (!problems.empty()) {
    *problem = problems.front();
    return false;
  }
  const int32_t sections = store.DataDescriptor().allocated;
  const int32_t length = store.SectionLength();
  // Per section: 0 not yet met, 1 part of a record, 2 free.
  std::vector<uint8_t> owner(static_cast<size_t>(sections) + 1, 0);
  for (int32_t s = store.DataDescriptor().free_head; s != -1;) {
    owner[static_cast<size_t>(s)] = 2;  // the check found the chain sound
    s = ReadFreeLink(store, 0, s);
    if (!StoreOk) return false;
  }
  std::map<DataReference, std::vector<std::string>> expected;
  std::vector<uint8_t> bytes;
  for (DataReference head : records) {
    if (!WalkRecord(store, head, owner, &bytes, problem)) return false;
    // The builder may read as far as any field of the record: a buffer that reaches far.
    bytes.resize(std::max<size_t>(bytes.size(), static_cast<size_t>(kMaxVarRecordLength) + 1));
    std::vector<std::string>& keys = expected[head];
    for (int k = 1; k <= store.key_count; ++k) {
      std::string key = builder(bytes.data(), static_cast<int16_t>(k)).substr(0, kMaxKeyLength);
      key.resize(std::min<size_t>(key.size(), store.keys[static_cast<size_t>(k)].key_length));
      keys.push_back(key);
    }
  }
  std::vector<uint8_t> section(static_cast<size_t>(length));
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
    const std::string what = "key " + std::to_string(k) + ": ";
    std::map<DataReference, std::vector<std::string>> entries;
    RewindKey(store, k);
    for (;;) {
      DataReference reference = 0;
      std::string key;
      NextKey(store, k, reference, key);
      if (!StoreOk) break;
      entries[reference].push_back(key);
    }
    if (StoreError != kErrNoFurtherKey) return false;
    ResetStoreStatus();
    for (const auto& [reference, texts] : entries) {
      auto found = expected.find(reference);
      if (found == expected.end()) {
        *problem = what + "an entry points to " + Section(reference) + ", which is no record";
        return false;
      }
      if (texts.size() != 1 || texts.front() != found->second[static_cast<size_t>(k - 1)]) {
        *problem = what + "record " + std::to_string(reference) + " is not under its key once";
        return false;
      }
    }
    if (entries.size() != expected.size()) {
      *problem = what + std::to_string(expected.size() - entries.size()) + " records have no entry";
      return false;
    }
  }
  return true;
}

}  // namespace dorvik
