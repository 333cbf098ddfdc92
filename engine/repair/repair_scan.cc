#include "engine/repair/repair_scan.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "engine/base/bytes.h"
#include "engine/base/status.h"
#include "engine/format/data_format.h"

namespace dorvik {
namespace {

// Sections read in one transfer while surveying.
constexpr int32_t kSurveyBatch = 64;

// What the survey keeps of each section: its first word, its first byte (the
// continuation mark) and its trailer.
struct SectionFacts {
  int32_t first_word = 0;
  uint8_t mark = 0;
  uint16_t held = 0;
  int32_t next = 0;
};

std::string Section(int32_t number) {
  return "section " + std::to_string(number);
}

// The free sections of the header's chain, or false when the chain is not sound: a link
// outside the file, a section met twice, a count other than the header's.
bool FreeChain(const std::vector<SectionFacts>& facts, int32_t head, int32_t count,
               std::vector<bool>* free) {
  const auto sections = static_cast<int32_t>(facts.size()) - 1;
  std::vector<bool> on_chain(facts.size(), false);
  int32_t found = 0;
  for (int32_t s = head; s != -1; s = facts[static_cast<size_t>(s)].first_word) {
    if (s < 1 || s > sections || on_chain[static_cast<size_t>(s)]) return false;
    on_chain[static_cast<size_t>(s)] = true;
    ++found;
  }
  if (found != count) return false;
  *free = std::move(on_chain);
  return true;
}

}  // namespace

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

bool ReadScannedRecord(StoreFile& file, int32_t section_length, const ScannedRecord& record,
                       std::vector<uint8_t>* out) {
  out->assign(record.length, 0);
  std::vector<uint8_t> section(static_cast<size_t>(section_length));
  int32_t at = 0;
  for (size_t i = 0; i < record.sections.size(); ++i) {
    ReadAt(file, record.sections[i] * section_length, section_length, section.data());
    if (!StoreOk) return false;
    SectionTrailer trailer = DecodeSectionTrailer(section.data() + TrailerOffset(section_length));
    const int skip = i == 0 ? kHeadPayload : kContinuationPayload;
    const int32_t take = std::min<int32_t>(trailer.length, record.length - at);
    std::copy_n(section.data() + skip, take, out->data() + at);
    at += take;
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

  // One pass over the file for the facts of every section.
  std::vector<SectionFacts> facts(static_cast<size_t>(sections) + 1);
  std::vector<uint8_t> batch(static_cast<size_t>(kSurveyBatch) * static_cast<size_t>(length));
  for (int32_t first = 1; first <= sections; first += kSurveyBatch) {
    const int32_t count = std::min(kSurveyBatch, sections - first + 1);
    ReadAt(file, first * length, count * length, batch.data());
    if (!StoreOk) return;
    for (int32_t i = 0; i < count; ++i) {
      const uint8_t* bytes = batch.data() + static_cast<size_t>(i) * static_cast<size_t>(length);
      SectionTrailer trailer = DecodeSectionTrailer(bytes + TrailerOffset(length));
      SectionFacts& f = facts[static_cast<size_t>(first + i)];
      f.first_word = GetInt32(bytes);
      f.mark = bytes[kContinuationMarkOffset];
      f.held = trailer.length;
      f.next = trailer.next;
    }
  }

  std::vector<bool> free(facts.size(), false);
  scan->free_chain_believed = trust_free_chain && header.modified == 0 &&
                              FreeChain(facts, header.free_head, header.free_count, &free);
  if (!scan->free_chain_believed) free.assign(facts.size(), false);

  auto is_head = [&](int32_t s) {
    return !free[static_cast<size_t>(s)] && facts[static_cast<size_t>(s)].first_word == 0;
  };
  // First every chain on its own; then a section that two chains reach (a link into
  // another record's chain) leaves both records out: which of them it belongs to cannot
  // be told, and a record is never kept with bytes that may be another's.
  struct Candidate {
    ScannedRecord record;
    std::string wrong;
  };
  std::vector<Candidate> candidates;
  std::vector<int32_t> claims(facts.size(), 0);
  std::vector<int32_t> first_claim(facts.size(), 0);
  for (int32_t head = 1; head <= sections; ++head) {
    if (!is_head(head)) continue;
    Candidate candidate;
    ScannedRecord& found = candidate.record;
    std::string& wrong = candidate.wrong;
    found.head = head;
    std::set<int32_t> own{head};
    int32_t current = head;
    int32_t capacity = HeadCapacity(length);
    int32_t total = 0;
    for (;;) {
      const SectionFacts& f = facts[static_cast<size_t>(current)];
      if (f.held > capacity) {
        wrong = Section(current) + " says it holds " + std::to_string(f.held) +
                " bytes, more than its " + std::to_string(capacity);
        break;
      }
      total += f.held;
      found.sections.push_back(current);
      if (total > kMaxVarRecordLength) {
        wrong = "its sections hold more than " + std::to_string(kMaxVarRecordLength) + " bytes";
        break;
      }
      if (f.next == 0) break;
      if (f.held != capacity) {
        wrong = Section(current) + " is not full, yet the chain goes on";
        break;
      }
      const int32_t next = f.next;
      const std::string link = Section(current) + " links " + Section(next);
      if (next < 1 || next > sections) {
        wrong = link + ", outside the data file's sections 1.." + std::to_string(sections);
      } else if (own.count(next) != 0) {
        wrong = link + ", already in its own chain (a loop)";
      } else if (free[static_cast<size_t>(next)]) {
        wrong = link + ", which is free";
      } else if (is_head(next)) {
        wrong = link + ", the head of another record";
      } else if (facts[static_cast<size_t>(next)].mark != kContinuationMark) {
        wrong = link + ", which is not a continuation section";
      }
      if (!wrong.empty()) break;
      own.insert(next);
      current = next;
      capacity = ContinuationCapacity(length);
    }
    if (wrong.empty()) {
      found.length = static_cast<uint16_t>(total);
      for (int32_t s : found.sections) {
        if (claims[static_cast<size_t>(s)]++ == 0) first_claim[static_cast<size_t>(s)] = head;
      }
    }
    candidates.push_back(std::move(candidate));
  }

  scan->used.assign(facts.size(), false);
  std::vector<uint8_t> record;
  for (Candidate& candidate : candidates) {
    ScannedRecord& found = candidate.record;
    std::string& wrong = candidate.wrong;
    if (wrong.empty()) {
      for (int32_t s : found.sections) {
        if (claims[static_cast<size_t>(s)] > 1) {
          const int32_t other = first_claim[static_cast<size_t>(s)];
          wrong = Section(s) + " is also in the chain of " +
                  (other == found.head ? std::string("another record")
                                       : "record " + std::to_string(other));
          break;
        }
      }
    }
    if (wrong.empty() && check != nullptr) {
      if (!ReadScannedRecord(file, length, found, &record)) return;
      wrong = check(record.data(), found.length);
    }
    if (!wrong.empty()) {
      LeftOutRecord left;
      left.head = found.head;
      left.what = wrong;
      if (builder != nullptr) {
        // Key 1 from the head's own bytes, in a buffer long enough for any builder.
        std::vector<uint8_t> bytes(static_cast<size_t>(kMaxVarRecordLength) + 1, 0);
        ReadAt(file, found.head * length, HeadCapacity(length), bytes.data());
        if (!StoreOk) return;
        left.key = builder(bytes.data(), 1).substr(0, 30);
      }
      scan->left_out.push_back(std::move(left));
      continue;
    }
    for (int32_t s : found.sections) scan->used[static_cast<size_t>(s)] = true;
    scan->kept.push_back(std::move(found));
  }
  ResetStoreStatus();
}

}  // namespace dorvik
