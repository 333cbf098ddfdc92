/*
 * Checks a contact database's data sections and keys against each other, keeping a few bits per
 * section and two digests per key. Run follows the free chain, marks head sections, and walks
 * every head's chain to collect record problems and a digest of the keys each record gives. The
 * engine's CheckStore then walks the keys and feeds Entry and KeyDone. ExactKey reads again every
 * key whose digests differ or whose walk was unsound. Problems that must name the record owning a
 * section wait in pending_ until ResolveOwners walks every chain again.
 */
#include "tools/dorvik/contact_check.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "contacts/contact_keys.h"
#include "contacts/contact_record.h"
#include "engine/base/bytes.h"
#include "engine/base/status.h"
#include "engine/data/data_file.h"
#include "engine/files/files.h"
#include "engine/format/data_format.h"
#include "engine/keys/keys.h"
#include "engine/sections/sections.h"
#include "tools/dorvik/data_sections.h"
#include "tools/dorvik/dorvik_support.h"

namespace dorvik::tool {
namespace {

std::string Section(int32_t number) {
  return "section " + std::to_string(number);
}

std::string Quoted(const std::string& key) {
  std::string quoted(1, '"');
  quoted += Escaped(key);
  quoted += '"';
  return quoted;
}

}  // namespace

// A negative allocation count becomes 0, so the per-section vectors get at least one slot. At
// least one record per pass keeps ExactKey's ranges moving forward.
ContactCheck::ContactCheck(RecordStore& store, int32_t sections_per_pass)
    : store_(store),
      length_(store.SectionLength()),
      allocated_(std::max(0, store.DataDescriptor().allocated)),
      sections_per_pass_(std::max(1, sections_per_pass)) {}

void ContactCheck::Run(std::vector<std::string>& problems) {
  problems_ = &problems;
  // The bits are indexed directly by section number 1..allocated, so slot 0 stays unused; the
  // per-key vectors are indexed by key number in the same way.
  const size_t sections = static_cast<size_t>(allocated_) + 1;
  free_.assign(sections, false);
  head_.assign(sections, false);
  claimed_.assign(sections, false);
  valid_.assign(sections, false);
  const size_t keys = static_cast<size_t>(store_.key_count) + 1;
  expected_.assign(keys, EntryDigest{});
  found_.assign(keys, EntryDigest{});
  exact_.assign(keys, false);

  std::vector<std::string> records;
  std::vector<std::pair<size_t, int32_t>> record_pending;
  {
    DataSectionReader reader(store_);
    // Free sections are found first: Heads skips them, and WalkChain refuses links into them.
    FreeSections();
    Heads(reader, records);
    const std::string of_all = " of " + std::to_string(records_) + " records";
    int64_t done = 0;
    for (int32_t s = 1; s <= allocated_; ++s) {
      if (!head_[static_cast<size_t>(s)]) continue;
      if (done % static_cast<int64_t>(kProgressEvery) == 0) {
        ShowProgress("check: " + std::to_string(done) + of_all);
      }
      ++done;
      Record(reader, s, records);
    }
    EndProgress();
    // Record problems wait in the local records list and are placed after the engine's findings.
    // Their pending_ indexes are set aside here and shifted by base once those findings are in.
    record_pending.swap(pending_);
  }

  // The engine's checker walks every tree once and hands this check its entries.
  for (std::string& problem : CheckStore(store_, this)) problems.push_back(std::move(problem));
  ResetStoreStatus();
  const size_t base = problems.size();
  for (std::string& problem : records) problems.push_back(std::move(problem));
  for (auto& [index, section] : record_pending) pending_.emplace_back(base + index, section);

  for (int32_t s = 1; s <= allocated_; ++s) {
    const auto i = static_cast<size_t>(s);
    // A lost section is neither a head, nor free, nor claimed. Sections past the break in a chain
    // are never claimed, so they are counted here.
    if (!head_[i] && !free_[i] && !claimed_[i]) ++lost_;
  }
  for (int k = 1; k <= store_.key_count; ++k) {
    const auto i = static_cast<size_t>(k);
    if (exact_[i] || !(expected_[i] == found_[i])) ExactKey(k);
  }
  // Owners are filled in last, because they are appended to problems at indexes that must no
  // longer move.
  ResolveOwners();
}

// Sorts each entry from the engine's walk into one of three cases. An entry pointing to a whole
// record enters the digest. An entry pointing to a head whose chain failed is ignored, since that
// record gave no expected keys either. An entry pointing anywhere else marks the key to be read
// again. Key numbers beyond key_count are ignored.
void ContactCheck::Entry(int key_number, const unsigned char* text, int length,
                         DataReference reference) {
  const auto k = static_cast<size_t>(key_number);
  if (k >= found_.size()) return;
  if (InRange(reference) && valid_[static_cast<size_t>(reference)]) {
    found_[k].Add(key_number, reference, text, static_cast<size_t>(length));
  } else if (!InRange(reference) || !head_[static_cast<size_t>(reference)]) {
    exact_[k] = true;  // an entry pointing to no record
  }
}

// An unsound walk of a key forces that key to be read again, even when its digests match.
void ContactCheck::KeyDone(int key_number, bool sound) {
  const auto k = static_cast<size_t>(key_number);
  if (!sound && k < exact_.size()) exact_[k] = true;
}

// Marks the free chain until a link leaves 1..allocated, reaches a section already marked (a chain
// 5, 9, 5 stops at the second 5), or a read fails.
void ContactCheck::FreeSections() {
  int32_t section = store_.DataDescriptor().free_head;
  while (InRange(section) && !free_[static_cast<size_t>(section)]) {
    free_[static_cast<size_t>(section)] = true;
    section = ReadFreeLink(store_, 0, section);
    if (!StoreOk) break;
  }
}

// The head sections among the sections given out: those whose first word is 0 (a free
// section holds its link there, a continuation section its mark). Each record's chain is
// then walked on its own, so that one broken chain hides no other record.
void ContactCheck::Heads(DataSectionReader& reader, std::vector<std::string>& out) {
  for (int32_t s = 1; s <= allocated_; ++s) {
    if (free_[static_cast<size_t>(s)]) continue;
    const uint8_t* section = reader.Get(s, 0);
    if (section == nullptr) {
      out.push_back("data file: " + Section(s) + " cannot be read: " + EngineErrorText());
      // After an unreadable section the search stops, so no later section is taken as a head.
      break;
    }
    if (GetInt32(section) == 0) {
      head_[static_cast<size_t>(s)] = true;
      ++records_;
    }
  }
}

bool ContactCheck::WalkChain(DataSectionReader& reader, DataReference head, bool report,
                             std::vector<std::string>& out) {
  const std::string what = "record " + std::to_string(head);
  auto problem = [&](const std::string& text) {
    if (report) out.push_back(what + ": " + text);
  };
  auto link = [&](int32_t from, int32_t to) { return Section(from) + " links " + Section(to); };
  // chain_ holds only this walk's continuation sections, which tells a loop apart from a section
  // that another record claimed.
  chain_.clear();
  if (report) record_.clear();
  int32_t current = head;
  int64_t total = 0;
  while (true) {
    // Continuation sections were written before their head: the block starts well back.
    const uint8_t* section = reader.Get(current, current == head ? 16 : 0);
    if (section == nullptr) {
      problem(Section(current) + " cannot be read: " + EngineErrorText());
      return false;
    }
    const bool is_head = current == head;
    // A continuation section holds one byte less than the space before its trailer, because its
    // payload starts one byte in.
    const int32_t capacity = is_head ? HeadCapacity(length_) : length_ - kSectionTrailerSize - 1;
    if (!is_head && section[kContinuationMarkOffset] != kContinuationMark) {
      problem("its chain reaches " + Section(current) + ", which is not a continuation section");
      return false;
    }
    const int32_t held = platform::GetUint16(section + TrailerOffset(length_) + kTrailerLength);
    const int32_t next = GetInt32(section + TrailerOffset(length_) + kTrailerNext);
    if (held > capacity) {
      problem(Section(current) + " says it holds " + std::to_string(held) +
              " bytes, more than its " + std::to_string(capacity));
      return false;
    }
    total += held;
    // Bytes stop being kept once the total passes kMaxVarRecordLength; the walk still follows the
    // links and then fails on the total.
    if (report && total <= kMaxVarRecordLength) {
      const uint8_t* payload = section + (is_head ? 0 : 1);
      record_.insert(record_.end(), payload, payload + held);
    }
    if (next == 0) break;
    if (held != capacity) problem(Section(current) + " is not full, yet the chain goes on");
    if (!InRange(next)) {
      problem(link(current, next) + ", outside the data file's sections 1.." +
              std::to_string(allocated_));
      return false;
    }
    const auto n = static_cast<size_t>(next);
    if (free_[n]) {
      problem(link(current, next) + ", which is free");
      return false;
    }
    if (head_[n]) {
      problem(link(current, next) + ", the head of another record");
      return false;
    }
    // A section claimed before is either in this very chain (a loop) or in an earlier record's
    // chain, whose number is not kept. In that case the message ends in "record ", and pending_
    // notes its index and the section so that ResolveOwners can complete it.
    if (claimed_[n]) {
      if (std::find(chain_.begin(), chain_.end(), next) != chain_.end()) {
        problem(link(current, next) + ", which is already in its own chain (a loop)");
      } else if (report) {
        problem(link(current, next) + ", which belongs to record ");
        pending_.emplace_back(out.size() - 1, next);
      }
      return false;
    }
    claimed_[n] = true;
    chain_.push_back(next);
    // Only the walks of ResolveOwners note owners, and only for the sections that pending problems
    // name.
    if (!report && std::binary_search(wanted_.begin(), wanted_.end(), next)) {
      owners_.emplace_back(next, head);
    }
    current = next;
  }
  if (total > kMaxVarRecordLength) {
    problem("its sections hold " + std::to_string(total) + " bytes, more than a record can");
    return false;
  }
  return true;
}

void ContactCheck::Record(DataSectionReader& reader, DataReference head,
                          std::vector<std::string>& out) {
  if (!WalkChain(reader, head, true, out)) return;
  const std::string what = "record " + std::to_string(head);
  if (record_.size() < kContactFixedSize) {
    out.push_back(what + ": " + std::to_string(record_.size()) +
                  " bytes, shorter than a contact record");
  } else {
    ContactRecord contact(record_.size());
    std::copy(record_.begin(), record_.end(), contact.bytes().begin());
    if (contact.StoredLength() != record_.size()) {
      out.push_back(what + ": " + std::to_string(record_.size()) +
                    " bytes stored, its tail length says " +
                    std::to_string(contact.StoredLength()));
    }
  }
  // A record of the wrong size still counts as whole: it is marked valid and its keys enter the
  // digest, so its entries are still compared.
  valid_[static_cast<size_t>(head)] = true;
  for (int k = 1; k <= store_.key_count; ++k) {
    std::string key = ContactKey(record_, k);
    // Each key is cut to the key's key_length, here and in ExactKey, so the digest and the exact
    // comparison use the same text.
    key.resize(std::min<size_t>(key.size(), store_.keys[static_cast<size_t>(k)].key_length));
    expected_[static_cast<size_t>(k)].Add(
        k, head, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  }
}

// The key read again, in passes over ranges of record numbers: what is wrong with its
// entries in the order of their references, then what is wrong for each record.
void ContactCheck::ExactKey(int k) {
  ++keys_read_again_;
  std::vector<std::string>& problems = *problems_;
  const std::string what = "key " + std::to_string(k);
  // A walk that yields more entries than this bound is reported as not ending.
  const int64_t bound = int64_t{store_.keys[static_cast<size_t>(k)].allocated} * 62 + 1;
  std::vector<std::string> for_records;
  // An entry as the pass keeps it: the reference and the key text, in fixed room.
  struct Entry {
    DataReference reference;
    uint8_t length;
    char text[31];
    std::string Text() const { return std::string(text, length); }
  };
  std::vector<Entry> entries;
  std::vector<uint8_t> record;
  DataSectionReader reader(store_);
  bool first = true;
  // The first pass starts at the lowest int32, so references below 1 fall into it. The last pass
  // ends at the highest, so references past allocated fall into it. With 7 records per pass and 20
  // sections, the passes are [min, 7], [8, 14] and [15, max].
  for (int64_t lo = std::numeric_limits<int32_t>::min();;) {
    int64_t hi = (lo < 1 ? 0 : lo - 1) + sections_per_pass_;
    if (hi >= allocated_) hi = std::numeric_limits<int32_t>::max();
    entries.clear();
    // Every pass walks the whole key again and keeps only the entries in its range.
    RewindKey(store_, k);
    int64_t walked = 0;
    while (StoreOk) {
      DataReference reference = 0;
      std::string key;
      NextKey(store_, k, reference, key);
      if (!StoreOk) break;
      if (++walked > bound) {
        // Faults of the walk itself are reported on the first pass only, since every later pass
        // walks the same tree.
        if (first) problems.push_back(what + ": the walk does not end");
        break;
      }
      if (reference >= lo && reference <= hi) {
        Entry entry{reference, static_cast<uint8_t>(std::min<size_t>(key.size(), 30)), {}};
        key.copy(entry.text, entry.length);
        entries.push_back(entry);
      }
    }
    if (first && !StoreOk && StoreError != kErrNoFurtherKey) {
      problems.push_back(what + ": the walk stopped: " + EngineErrorText());
    }
    ResetStoreStatus();
    // A stable sort keeps the entries of one reference in walk order, so their messages come in
    // the order the tree gives them.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& x, const Entry& y) { return x.reference < y.reference; });
    for (const Entry& entry : entries) {
      const DataReference reference = entry.reference;
      // Entries that point to a head are left to the record checks below, which cover only whole
      // records.
      if (InRange(reference) && head_[static_cast<size_t>(reference)]) continue;
      std::string holds = "no record";
      bool owned = false;
      if (!InRange(reference)) {
        holds = "outside the data file";
      } else if (free_[static_cast<size_t>(reference)]) {
        holds = "a free section";
      } else if (claimed_[static_cast<size_t>(reference)]) {
        holds = "part of record ";
        owned = true;
      }
      problems.push_back(what + ": entry " + Quoted(entry.Text()) + " points to " +
                         Section(reference) + ", " + holds);
      if (owned) pending_.emplace_back(problems.size() - 1, reference);
    }
    const int64_t from = std::max<int64_t>(lo, 1);
    const int64_t to = std::min<int64_t>(hi, allocated_);
    for (int64_t h = from; h <= to; ++h) {
      if (!valid_[static_cast<size_t>(h)]) continue;
      const auto head = static_cast<DataReference>(h);
      // The record's bytes are read again, because only one record's bytes are kept at a time.
      if (!WholeRecord(reader, head, &record)) {
        for_records.push_back(what + ": record " + std::to_string(head) +
                              " cannot be read again: " + EngineErrorText());
        continue;
      }
      std::string expected = ContactKey(record, k);
      expected.resize(
          std::min<size_t>(expected.size(), store_.keys[static_cast<size_t>(k)].key_length));
      const std::string name = "record " + std::to_string(head);
      // Entries are sorted by reference, so the entries of this record form one run from low to
      // high.
      auto low =
          std::lower_bound(entries.begin(), entries.end(), head,
                           [](const Entry& entry, DataReference r) { return entry.reference < r; });
      auto high = low;
      while (high != entries.end() && high->reference == head) ++high;
      if (low == high) {
        for_records.push_back(what + ": " + name + " has no entry (its key is " + Quoted(expected) +
                              ")");
        continue;
      }
      if (high - low > 1) {
        for_records.push_back(what + ": " + name + " has " + std::to_string(high - low) +
                              " entries");
      }
      for (auto entry = low; entry != high; ++entry) {
        if (entry->Text() != expected) {
          for_records.push_back(what + ": " + name + " is under " + Quoted(entry->Text()) +
                                ", its record gives " + Quoted(expected));
        }
      }
    }
    first = false;
    if (hi == std::numeric_limits<int32_t>::max()) break;
    lo = hi + 1;
  }
  // The record problems of every pass follow all the entry problems of the key.
  for (std::string& problem : for_records) problems.push_back(std::move(problem));
}

// The bytes of a record whose chain the first walk found whole, following its links.
bool ContactCheck::WholeRecord(DataSectionReader& reader, DataReference head,
                               std::vector<uint8_t>* out) {
  out->clear();
  // n bounds the number of sections followed, so the loop ends even if the links circle.
  for (int32_t current = head, n = 0; current != 0; ++n) {
    if (!InRange(current) || n > kMaxVarRecordLength) return false;
    const uint8_t* section = reader.Get(current, current == head ? 16 : 0);
    if (section == nullptr) return false;
    const int32_t held = platform::GetUint16(section + TrailerOffset(length_) + kTrailerLength);
    const uint8_t* payload = section + (current == head ? 0 : 1);
    out->insert(out->end(), payload,
                payload + std::min<int64_t>(held, kMaxVarRecordLength - int64_t(out->size())));
    current = GetInt32(section + TrailerOffset(length_) + kTrailerNext);
  }
  return true;
}

// Names the records that own the sections pending problems speak of: every chain is
// walked once more as the first walk did, claiming the same sections in the same order.
void ContactCheck::ResolveOwners() {
  if (pending_.empty()) return;
  for (const auto& [index, section] : pending_) wanted_.push_back(section);
  std::sort(wanted_.begin(), wanted_.end());
  wanted_.erase(std::unique(wanted_.begin(), wanted_.end()), wanted_.end());
  // With every claim cleared and the heads walked in the same order, each section is claimed by
  // the same record as in the first walk, which is the owner the pending messages mean.
  claimed_.assign(claimed_.size(), false);
  DataSectionReader reader(store_);
  std::vector<std::string> unused;
  for (int32_t s = 1; s <= allocated_; ++s) {
    if (head_[static_cast<size_t>(s)]) WalkChain(reader, s, false, unused);
  }
  std::sort(owners_.begin(), owners_.end());
  for (const auto& [index, section] : pending_) {
    // A section is claimed at most once per walk, so the first pair for it is its owner; a section
    // that no chain claims gets "?".
    auto owner = std::lower_bound(owners_.begin(), owners_.end(), std::make_pair(section, 0));
    (*problems_)[index] +=
        owner != owners_.end() && owner->first == section ? std::to_string(owner->second) : "?";
  }
  ResetStoreStatus();
}

}  // namespace dorvik::tool
