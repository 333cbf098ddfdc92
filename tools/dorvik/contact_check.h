// The contact check of dorvik check, in memory that does not grow with the database
// beyond a few bits per data section: every record in use has exactly its contact key
// under every key, every key entry points to a record in use, and every record's chain
// of sections is sound.
//
// The data file is read twice in section order: once to find the head sections, once to
// walk each record's chain (one bit per section tells which sections a chain or the free
// chain claims). Each key is walked once, by the engine's checker; a 128-bit digest of
// its entries is compared with a digest of the keys the records give. Only a key whose
// digests differ, or whose tree or entries the walk found wrong, is read again to name
// what is wrong: in passes over ranges of record numbers, so that one pass holds the
// entries of at most sections_per_pass records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/state/record_store.h"
#include "engine/store/store_check.h"

namespace dorvik::tool {

class DataSectionReader;

// Records per pass of a key that is read again to name its problems: 36 bytes of memory
// for each entry (18 MiB for a pass of sound entries, twice that while the list grows).
inline constexpr int32_t kSectionsPerPass = 1 << 19;

class ContactCheck : public KeyEntrySink {
 public:
  explicit ContactCheck(RecordStore& store, int32_t sections_per_pass = kSectionsPerPass);

  // Appends to problems: the engine checker's findings, then the records', then the
  // keys'.
  void Run(std::vector<std::string>& problems);

  int64_t records() const { return records_; }
  int64_t lost() const { return lost_; }
  // Keys that were read again because their digests or walk said something was wrong.
  int keys_read_again() const { return keys_read_again_; }

  void Entry(int key_number, const unsigned char* text, int length,
             DataReference reference) override;
  void KeyDone(int key_number, bool sound) override;

 private:
  bool InRange(int64_t section) const { return section >= 1 && section <= allocated_; }
  void FreeSections();
  void Heads(DataSectionReader& reader, std::vector<std::string>& out);
  // Walks the chain of the record at head. With report, writes what is wrong to out and
  // the record's bytes to record_; without, only claims sections and notes the owners
  // of the sections in wanted_.
  bool WalkChain(DataSectionReader& reader, DataReference head, bool report,
                 std::vector<std::string>& out);
  void Record(DataSectionReader& reader, DataReference head, std::vector<std::string>& out);
  void ExactKey(int k);
  bool WholeRecord(DataSectionReader& reader, DataReference head, std::vector<uint8_t>* out);
  void ResolveOwners();

  RecordStore& store_;
  std::vector<std::string>* problems_ = nullptr;
  int32_t length_;
  int32_t allocated_;
  int32_t sections_per_pass_;
  int64_t records_ = 0;
  int64_t lost_ = 0;
  int keys_read_again_ = 0;
  std::vector<bool> free_;             // on the free chain
  std::vector<bool> head_;             // a head section, not free
  std::vector<bool> claimed_;          // a continuation section of some record's chain
  std::vector<bool> valid_;            // a head whose chain and record are whole: its keys count
  std::vector<int32_t> chain_;         // the continuation sections of the chain being walked
  std::vector<uint8_t> record_;        // the bytes of the record being walked
  std::vector<EntryDigest> expected_;  // per key: the keys the whole records give
  std::vector<EntryDigest> found_;     // per key: the entries that point to whole records
  std::vector<bool> exact_;            // per key: read again to name what is wrong
  // Problems that end with the number of the record owning a section, added when every
  // chain has been walked once more: (index in the problems, section).
  std::vector<std::pair<size_t, int32_t>> pending_;
  std::vector<int32_t> wanted_;                      // sorted: the sections of pending_
  std::vector<std::pair<int32_t, int32_t>> owners_;  // (section, record) of wanted_
};

}  // namespace dorvik::tool
