#include "engine/repair/repair_scan.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>

#include "engine/base/bytes.h"
#include "engine/base/status.h"
#include "engine/format/data_format.h"

namespace dorvik {
namespace {

// Bytes read in one transfer while surveying.
constexpr size_t kBlockBytes = 256 * 1024;

using ReadPosition = RepairPosition;

std::string Section(int32_t number) {
  return "section " + std::to_string(number);
}

// Sections of a chain a record of the largest length can fill.
int32_t ChainLimit(int32_t section_length) {
  return kMaxVarRecordLength / ContinuationCapacity(section_length) + 2;
}

// Whether section s is among the sections of a chain (the own-chain test of a walk).
bool InChain(const std::vector<int32_t>& chain, int32_t s) {
  return std::find(chain.begin(), chain.end(), s) != chain.end();
}

// The first word of section s: the free chain's link when s is free.
int32_t FirstWord(StoreFile& file, int32_t length, int32_t s) {
  unsigned char bytes[4] = {};
  const int64_t position = int64_t{s} * length;
  if (position > std::numeric_limits<ReadPosition>::max()) {
    SetStoreError(kErrShortRead);
    return 0;
  }
  ReadAt(file, static_cast<ReadPosition>(position), 4, bytes);
  return GetInt32(bytes);
}

// The free sections of the header's chain, or false when the chain is not sound: a link
// outside the file, a section met twice, a count other than the header's. Only an I/O
// failure leaves the status failed.
bool FreeChain(StoreFile& file, int32_t length, int32_t sections, int32_t head, int32_t count,
               std::vector<bool>* free) {
  std::vector<bool> on_chain(static_cast<size_t>(sections) + 1, false);
  int32_t found = 0;
  for (int32_t s = head; s != -1;) {
    if (s < 1 || s > sections || on_chain[static_cast<size_t>(s)]) return false;
    on_chain[static_cast<size_t>(s)] = true;
    ++found;
    s = FirstWord(file, length, s);
    if (!StoreOk) return false;
  }
  if (found != count) return false;
  *free = std::move(on_chain);
  return true;
}

// What the walk of one chain found: its sections (head first) and total length, or what
// is wrong with it.
struct Walked {
  std::vector<int32_t> chain;
  int32_t total = 0;
  std::string wrong;
};

// Walks the chain at head link by link; false only on an I/O failure.
bool WalkChain(SavedRecordReader& reader, int32_t length, int32_t sections,
               const std::vector<bool>& free, int32_t head, Walked* walk) {
  walk->chain.clear();
  walk->wrong.clear();
  walk->total = 0;
  int32_t current = head;
  int32_t capacity = HeadCapacity(length);
  const uint8_t* bytes = reader.Section(head);
  if (bytes == nullptr) return false;
  for (;;) {
    const SectionTrailer trailer = DecodeSectionTrailer(bytes + TrailerOffset(length));
    if (trailer.length > capacity) {
      walk->wrong = Section(current) + " says it holds " + std::to_string(trailer.length) +
                    " bytes, more than its " + std::to_string(capacity);
      return true;
    }
    walk->total += trailer.length;
    walk->chain.push_back(current);
    if (walk->total > kMaxVarRecordLength) {
      walk->wrong = "its sections hold more than " + std::to_string(kMaxVarRecordLength) + " bytes";
      return true;
    }
    if (trailer.next == 0) return true;
    if (trailer.length != capacity) {
      walk->wrong = Section(current) + " is not full, yet the chain goes on";
      return true;
    }
    const int32_t next = trailer.next;
    const std::string link = Section(current) + " links " + Section(next);
    if (next < 1 || next > sections) {
      walk->wrong = link + ", outside the data file's sections 1.." + std::to_string(sections);
      return true;
    }
    if (InChain(walk->chain, next)) {
      walk->wrong = link + ", already in its own chain (a loop)";
      return true;
    }
    if (free[static_cast<size_t>(next)]) {
      walk->wrong = link + ", which is free";
      return true;
    }
    bytes = reader.Section(next);
    if (bytes == nullptr) return false;
    if (GetInt32(bytes) == 0) {
      walk->wrong = link + ", the head of another record";
      return true;
    }
    if (bytes[kContinuationMarkOffset] != kContinuationMark) {
      walk->wrong = link + ", which is not a continuation section";
      return true;
    }
    current = next;
    capacity = ContinuationCapacity(length);
  }
}

}  // namespace

bool SectionAt(int32_t n, int32_t length, RepairPosition* position) {
  const int64_t at = int64_t{n} * length;
  if (n < 0 || at + length - 1 > std::numeric_limits<RepairPosition>::max()) return false;
  *position = static_cast<RepairPosition>(at);
  return true;
}

std::string PrintableText(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 32 || c > 126 || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

SavedRecordReader::SavedRecordReader(StoreFile& file, int32_t section_length, int32_t sections)
    : file_(file),
      length_(section_length),
      sections_(sections),
      per_block_(std::max<int32_t>(1, static_cast<int32_t>(kBlockBytes) / section_length)),
      block_(static_cast<size_t>(per_block_) * static_cast<size_t>(section_length)) {}

const uint8_t* SavedRecordReader::Section(int32_t s) {
  ResetStoreStatus();
  if (s < first_ || s >= first_ + count_) {
    // The continuation sections of a record were written before its head: the block
    // starts a little before the section asked for.
    int32_t first = std::max(1, s - std::min(16, per_block_ - 1));
    int32_t count = std::min(per_block_, sections_ - first + 1);
    if (int64_t{first + count} * length_ - 1 > std::numeric_limits<ReadPosition>::max()) {
      first = s;
      count = 1;
    }
    const int64_t position = int64_t{first} * length_;
    if (position + length_ - 1 > std::numeric_limits<ReadPosition>::max()) {
      SetStoreError(kErrShortRead);  // no file position reaches that far
      return nullptr;
    }
    count_ = 0;
    ReadAt(file_, static_cast<ReadPosition>(position), count * length_, block_.data());
    if (!StoreOk) return nullptr;
    first_ = first;
    count_ = count;
  }
  return block_.data() + static_cast<size_t>(s - first_) * static_cast<size_t>(length_);
}

bool SavedRecordReader::Chain(int32_t head, std::vector<int32_t>* sections) {
  sections->clear();
  const int32_t limit = ChainLimit(length_);
  for (int32_t s = head;
       s >= 1 && s <= sections_ && static_cast<int32_t>(sections->size()) < limit;) {
    const uint8_t* bytes = Section(s);
    if (bytes == nullptr) return false;
    sections->push_back(s);
    s = DecodeSectionTrailer(bytes + TrailerOffset(length_)).next;
  }
  return true;
}

bool SavedRecordReader::Record(int32_t head, std::vector<uint8_t>* out) {
  out->clear();
  if (!Chain(head, &chain_)) return false;
  for (size_t i = 0; i < chain_.size(); ++i) {
    const uint8_t* bytes = Section(chain_[i]);
    if (bytes == nullptr) return false;
    const SectionTrailer trailer = DecodeSectionTrailer(bytes + TrailerOffset(length_));
    const int skip = i == 0 ? kHeadPayload : kContinuationPayload;
    const size_t take = std::min<size_t>(trailer.length, kMaxVarRecordLength - out->size());
    out->insert(out->end(), bytes + skip, bytes + skip + take);
  }
  return true;
}

void ScanDataFile(StoreFile& file, int32_t section_length, bool trust_free_chain,
                  KeyBuilder builder, RecordCheck check, DataScan* scan) {
  ResetStoreStatus();
  *scan = DataScan{};
  scan->section_length = section_length;
  const int32_t length = section_length;
  int32_t size = 0;
  FileSize(file, &size);
  if (!StoreOk) return;
  const int32_t sections = std::max(size / length - 1, 0);
  scan->sections = sections;

  unsigned char header_bytes[kDataHeaderSize] = {};
  if (size >= kDataHeaderSize) {
    ReadAt(file, 0, kDataHeaderSize, header_bytes);
    if (!StoreOk) return;
  }
  const DataHeader header = DecodeDataHeader(header_bytes);

  std::vector<bool> free(static_cast<size_t>(sections) + 1, false);
  scan->free_chain_believed =
      trust_free_chain && header.modified == 0 &&
      FreeChain(file, length, sections, header.free_head, header.free_count, &free);
  if (!StoreOk) return;
  if (!scan->free_chain_believed) free.assign(free.size(), false);

  // First every chain on its own, claiming its sections; then a section that two chains
  // reach (a link into another record's chain) leaves both records out: which of them it
  // belongs to cannot be told, and a record is never kept with bytes that may be
  // another's. The second walk meets the chains in the same order and finds the same.
  SavedRecordReader reader(file, length, sections);
  std::vector<bool> claimed(free.size(), false);
  std::vector<bool> shared(free.size(), false);
  bool any_shared = false;
  Walked walk;
  auto is_head = [&](int32_t s) -> int {  // 1 a head, 0 not, -1 an I/O failure
    if (free[static_cast<size_t>(s)]) return 0;
    const uint8_t* bytes = reader.Section(s);
    if (bytes == nullptr) return -1;
    return GetInt32(bytes) == 0 ? 1 : 0;
  };
  for (int32_t head = 1; head <= sections; ++head) {
    const int head_here = is_head(head);
    if (head_here < 0) return;
    if (head_here == 0) continue;
    if (!WalkChain(reader, length, sections, free, head, &walk)) return;
    if (!walk.wrong.empty()) continue;
    for (int32_t s : walk.chain) {
      if (claimed[static_cast<size_t>(s)]) {
        shared[static_cast<size_t>(s)] = true;
        any_shared = true;
      }
      claimed[static_cast<size_t>(s)] = true;
    }
  }
  claimed = std::vector<bool>();

  scan->used.assign(free.size(), false);
  scan->kept.assign(free.size(), false);
  std::map<int32_t, int32_t> first_claim;  // of the shared sections only
  std::vector<uint8_t> record;
  for (int32_t head = 1; head <= sections; ++head) {
    const int head_here = is_head(head);
    if (head_here < 0) return;
    if (head_here == 0) continue;
    if (!WalkChain(reader, length, sections, free, head, &walk)) return;
    std::string& wrong = walk.wrong;
    if (wrong.empty() && any_shared) {
      for (int32_t s : walk.chain) {
        if (shared[static_cast<size_t>(s)]) first_claim.emplace(s, head);
      }
      for (int32_t s : walk.chain) {
        if (shared[static_cast<size_t>(s)]) {
          const int32_t other = first_claim[s];
          wrong =
              Section(s) + " is also in the chain of " +
              (other == head ? std::string("another record") : "record " + std::to_string(other));
          break;
        }
      }
    }
    if (wrong.empty() && check != nullptr) {
      if (!reader.Record(head, &record)) return;
      wrong = check(record.data(), static_cast<uint16_t>(walk.total));
    }
    if (!wrong.empty()) {
      LeftOutRecord left;
      left.head = head;
      left.what = wrong;
      if (builder != nullptr) {
        // Key 1 from the head's own bytes, in a buffer long enough for any builder.
        std::vector<uint8_t> bytes(static_cast<size_t>(kMaxVarRecordLength) + 1, 0);
        const uint8_t* section = reader.Section(head);
        if (section == nullptr) return;
        std::copy_n(section, HeadCapacity(length), bytes.data());
        left.key = builder(bytes.data(), 1).substr(0, 30);
      }
      scan->left_out.push_back(std::move(left));
      continue;
    }
    for (int32_t s : walk.chain) scan->used[static_cast<size_t>(s)] = true;
    scan->kept[static_cast<size_t>(head)] = true;
    ++scan->kept_count;
  }
  ResetStoreStatus();
}

}  // namespace dorvik
