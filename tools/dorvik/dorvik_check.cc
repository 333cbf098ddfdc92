// dorvik check: the engine's integrity checker, then the contacts: every record in use
// has exactly its contact key under every key, every key entry points to a record in
// use, and every record's chain of sections is sound.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "contacts/contact_keys.h"
#include "contacts/contact_record.h"
#include "engine/base/bytes.h"
#include "engine/base/status.h"
#include "engine/data/data_file.h"
#include "engine/format/data_format.h"
#include "engine/keys/keys.h"
#include "engine/sections/sections.h"
#include "engine/store/store_check.h"
#include "tools/dorvik/dorvik_commands.h"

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

class ContactCheck {
 public:
  ContactCheck(RecordStore& store, std::vector<std::string>& problems)
      : store_(store), problems_(problems), length_(store.SectionLength()) {}

  void Run() {
    FreeSections();
    Heads();
    const std::string of_all = " of " + std::to_string(heads_.size()) + " records";
    for (size_t i = 0; i < heads_.size(); ++i) {
      if (i % kProgressEvery == 0) ShowProgress("check: " + std::to_string(i) + of_all);
      Record(heads_[i]);
    }
    EndProgress();
    LostSections();
    for (int k = 1; k <= store_.key_count; ++k) Key(k);
  }

  size_t records() const { return heads_.size(); }
  int32_t lost() const { return lost_; }

 private:
  // The head sections among the sections given out: those whose first word is 0 (a free
  // section holds its link there, a continuation section its mark). Each record's chain is
  // then walked on its own, so that one broken chain hides no other record.
  void Heads() {
    std::vector<uint8_t> section(static_cast<size_t>(length_));
    for (int32_t s = 1; s <= store_.DataDescriptor().allocated; ++s) {
      if (free_.count(s) != 0) continue;
      GetRecord(store_, s, section.data());
      if (!StoreOk) {
        problems_.push_back("data file: " + Section(s) + " cannot be read: " + EngineErrorText());
        break;
      }
      if (GetInt32(section.data()) == 0) {
        heads_.push_back(s);
        head_set_.insert(s);
      }
    }
  }

  void FreeSections() {
    int32_t section = store_.DataDescriptor().free_head;
    while (section >= 1 && section <= store_.DataDescriptor().allocated &&
           free_.insert(section).second) {
      section = ReadFreeLink(store_, 0, section);
      if (!StoreOk) break;
    }
  }

  // Walks the record's chain section by section; on success keeps its key texts.
  void Record(DataReference head) {
    std::string what = "record " + std::to_string(head);
    std::vector<uint8_t> section(static_cast<size_t>(length_));
    int32_t current = head;
    int64_t total = 0;
    int32_t sections = 0;
    while (true) {
      GetRecord(store_, current, section.data());
      if (!StoreOk) {
        problems_.push_back(what + ": " + Section(current) +
                            " cannot be read: " + EngineErrorText());
        return;
      }
      bool is_head = current == head;
      int32_t capacity = is_head ? HeadCapacity(length_) : length_ - kSectionTrailerSize - 1;
      if (!is_head && section[kContinuationMarkOffset] != kContinuationMark) {
        problems_.push_back(what + ": its chain reaches " + Section(current) +
                            ", which is not a continuation section");
        return;
      }
      int32_t held = platform::GetUint16(section.data() + TrailerOffset(length_) + kTrailerLength);
      int32_t next = GetInt32(section.data() + TrailerOffset(length_) + kTrailerNext);
      if (held > capacity) {
        problems_.push_back(what + ": " + Section(current) + " says it holds " +
                            std::to_string(held) + " bytes, more than its " +
                            std::to_string(capacity));
        return;
      }
      total += held;
      ++sections;
      if (next == 0) break;
      if (held != capacity) {
        problems_.push_back(what + ": " + Section(current) + " is not full, yet the chain goes on");
      }
      std::string link = what + ": " + Section(current) + " links " + Section(next);
      if (next < 1 || next > store_.DataDescriptor().allocated) {
        problems_.push_back(link + ", outside the data file's sections 1.." +
                            std::to_string(store_.DataDescriptor().allocated));
        return;
      }
      if (free_.count(next) != 0) {
        problems_.push_back(link + ", which is free");
        return;
      }
      if (head_set_.count(next) != 0) {
        problems_.push_back(link + ", the head of another record");
        return;
      }
      auto [owner, fresh] = claimed_.emplace(next, head);
      if (!fresh) {
        problems_.push_back(link + ", which " +
                            (owner->second == head
                                 ? std::string("is already in its own chain (a loop)")
                                 : "belongs to record " + std::to_string(owner->second)));
        return;
      }
      current = next;
    }
    if (total > kMaxVarRecordLength) {
      problems_.push_back(what + ": its sections hold " + std::to_string(total) +
                          " bytes, more than a record can");
      return;
    }
    std::vector<uint8_t> record;
    if (!ReadRecord(store_, head, &record)) {
      problems_.push_back(what + ": cannot be read: " + EngineErrorText());
      return;
    }
    if (record.size() < kContactFixedSize) {
      problems_.push_back(what + ": " + std::to_string(record.size()) +
                          " bytes, shorter than a contact record");
    } else {
      ContactRecord contact(record.size());
      std::copy(record.begin(), record.end(), contact.bytes().begin());
      if (contact.StoredLength() != record.size()) {
        problems_.push_back(what + ": " + std::to_string(record.size()) +
                            " bytes stored, its tail length says " +
                            std::to_string(contact.StoredLength()));
      }
    }
    std::vector<std::string>& keys = expected_[head];
    for (int k = 1; k <= store_.key_count; ++k) {
      std::string key = ContactKey(record, k);
      key.resize(std::min<size_t>(key.size(), store_.keys[static_cast<size_t>(k)].key_length));
      keys.push_back(key);
    }
  }

  void LostSections() {
    for (int32_t s = 1; s <= store_.DataDescriptor().allocated; ++s) {
      if (head_set_.count(s) == 0 && free_.count(s) == 0 && claimed_.count(s) == 0) {
        ++lost_;
      }
    }
  }

  void Key(int k) {
    std::string what = "key " + std::to_string(k);
    std::map<DataReference, std::vector<std::string>> entries;
    RewindKey(store_, k);
    int64_t bound = int64_t{store_.keys[static_cast<size_t>(k)].allocated} * 62 + 1;
    int64_t walked = 0;
    while (StoreOk) {
      DataReference reference = 0;
      std::string key;
      NextKey(store_, k, reference, key);
      if (!StoreOk) break;
      if (++walked > bound) {
        problems_.push_back(what + ": the walk does not end");
        break;
      }
      entries[reference].push_back(key);
    }
    if (!StoreOk && StoreError != kErrNoFurtherKey) {
      problems_.push_back(what + ": the walk stopped: " + EngineErrorText());
    }
    for (const auto& [reference, texts] : entries) {
      if (head_set_.count(reference) != 0) continue;
      std::string holds =
          free_.count(reference) != 0      ? "a free section"
          : claimed_.count(reference) != 0 ? "part of record " + std::to_string(claimed_[reference])
          : reference < 1 || reference > store_.DataDescriptor().allocated ? "outside the data file"
                                                                           : "no record";
      for (const std::string& text : texts) {
        problems_.push_back(what + ": entry " + Quoted(text) + " points to " + Section(reference) +
                            ", " + holds);
      }
    }
    for (const auto& [head, keys] : expected_) {
      const std::string& expected = keys[static_cast<size_t>(k - 1)];
      std::string record = "record " + std::to_string(head);
      auto found = entries.find(head);
      if (found == entries.end()) {
        problems_.push_back(what + ": " + record + " has no entry (its key is " + Quoted(expected) +
                            ")");
        continue;
      }
      if (found->second.size() > 1) {
        problems_.push_back(what + ": " + record + " has " + std::to_string(found->second.size()) +
                            " entries");
      }
      for (const std::string& text : found->second) {
        if (text != expected) {
          problems_.push_back(what + ": " + record + " is under " + Quoted(text) +
                              ", its record gives " + Quoted(expected));
        }
      }
    }
  }

  RecordStore& store_;
  std::vector<std::string>& problems_;
  int32_t length_;
  int32_t lost_ = 0;  // sections of no record that are not free
  std::vector<DataReference> heads_;
  std::set<int32_t> head_set_;
  std::set<int32_t> free_;
  std::map<int32_t, DataReference> claimed_;  // continuation section -> its record
  std::map<DataReference, std::vector<std::string>> expected_;  // keys 1..N of each record
};

}  // namespace

int RunCheck(const CommandLine& line) {
  bool json = line.flags.count("--json") != 0;
  InspectedStore inspected;
  if (!inspected.Open(line.database, line.flags.count("--force") != 0)) {
    if (json) Out("{\"database\":" + JsonString(line.database) + ",\"readable\":false}");
    return kDorvikTrouble;
  }
  RecordStore& store = inspected.store();
  std::vector<std::string> problems;
  if (inspected.marked()) {
    problems.push_back(
        "data file: the modified mark is set (open in a program, or not closed properly); the "
        "programs of the suite rebuild the database at their next open");
  }
  if (inspected.journal()) {
    problems.push_back(
        "dialog file: holds the journal of a change that did not end; the programs of the suite "
        "roll it back at their next open");
  }
  for (const std::string& problem : CheckStore(store)) problems.push_back(problem);
  ResetStoreStatus();
  ContactCheck contacts(store, problems);
  contacts.Run();
  if (json) {
    std::string list;
    for (const std::string& problem : problems) {
      if (!list.empty()) list += ',';
      list += JsonString(problem);
    }
    Out("{\"database\":" + JsonString(line.database) +
        ",\"readable\":true,\"records\":" + std::to_string(contacts.records()) +
        ",\"lost_sections\":" + std::to_string(contacts.lost()) +
        ",\"clean\":" + (problems.empty() ? "true" : "false") + ",\"problems\":[" + list + "]}");
  } else {
    for (const std::string& problem : problems) Out(problem);
    if (contacts.lost() > 0) {
      Error("note: " + std::to_string(contacts.lost()) +
            " sections belong to no record and are not free (space a reorganise recovers)");
    }
    Error(line.database + ": " +
          (problems.empty()
               ? std::string("sound, ") + std::to_string(contacts.records()) + " records"
               : std::to_string(problems.size()) +
                     (problems.size() == 1 ? " problem" : " problems")));
  }
  return problems.empty() ? kDorvikDone : kDorvikProblems;
}

}  // namespace dorvik::tool
