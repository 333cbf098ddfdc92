// The survey of a data file before a repair: which records can be read whole, which
// cannot (and why), and which sections no readable record uses.
//
// The file is read raw, section by section, without trusting anything beyond the bytes
// of each section. A head section (first word 0) starts a record; its chain is followed
// link by link and kept only when every step is sound: each link names a section of the
// file that is neither free, nor a head, nor part of its own chain, and carries the
// continuation mark, and no other record's chain reaches any of its sections (two records
// that share a section are both left out: which one it belongs to cannot be told); every section
// but the last is full and no length word exceeds its section; the record holds at most 65535
// bytes; and the caller's record check (when given) accepts the bytes. A record that fails any of
// these is left out whole, with the reason. The free chain of the header is believed only when the
// store was closed properly and the chain walks cleanly to its end with the count the header gives;
// otherwise nothing is taken as free in advance. Every section that no kept record uses is free
// space for the repaired store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/callbacks.h"
#include "engine/files/files.h"

namespace dorvik {

// The position type of the files floor's positioned reads and writes, and the position
// of section n of a file of sections of length bytes; false when no position reaches it.
template <typename File, typename Position, typename Count, typename Buffer>
Position PositionOf(void (*)(File&, Position, Count, Buffer));
using RepairPosition = decltype(PositionOf(&ReadAt));
bool SectionAt(int32_t n, int32_t length, RepairPosition* position);

struct LeftOutRecord {
  int32_t head = 0;
  std::string what;  // what was wrong
  std::string key;   // key 1 built from the head's bytes (empty when no builder)
};

// What the survey found, in a few bits per section: the kept records are known by their
// heads, and their chains are walked again when their bytes are wanted
// (SavedRecordReader), which finds the same sections since nothing changed them.
struct DataScan {
  int32_t section_length = 0;
  int32_t sections = 0;  // whole sections after the header
  bool free_chain_believed = false;
  std::vector<bool> kept;  // per section (0 = the header): the head of a kept record
  int32_t kept_count = 0;
  std::vector<LeftOutRecord> left_out;
  std::vector<bool> used;  // per section (0 = the header): part of a kept record
};

// Surveys the raw data file (open, section length section_length). trust_free_chain:
// the header's free chain may be believed (the store was closed properly). builder, when
// not null, gives the key text of a left-out record; check, when not null, is the
// caller's test of a record's bytes. Only an I/O failure fails (its status). Memory: a
// few bits per section and one block of sections, whatever the size of the file.
void ScanDataFile(StoreFile& file, int32_t section_length, bool trust_free_chain,
                  KeyBuilder builder, RecordCheck check, DataScan* scan);

// Reads sections of a raw data file a block at a time (the sections of a chain lie near
// its head), and the records whose heads the survey kept.
class SavedRecordReader {
 public:
  SavedRecordReader(StoreFile& file, int32_t section_length, int32_t sections);
  // The bytes of section s (1..sections), valid until the next call; nullptr with the
  // status when the file cannot be read.
  const uint8_t* Section(int32_t s);
  // The sections of the chain that starts at head, in chain order, head first: links are
  // followed while they stay within the file, at most as many as a record can fill.
  bool Chain(int32_t head, std::vector<int32_t>* sections);
  // The bytes of the kept record at head into out (resized to its length).
  bool Record(int32_t head, std::vector<uint8_t>* out);

 private:
  StoreFile& file_;
  int32_t length_;
  int32_t sections_;
  int32_t per_block_;
  std::vector<uint8_t> block_;
  int32_t first_ = 0;
  int32_t count_ = 0;
  std::vector<int32_t> chain_;
};

// A key text or reason as one line of printable characters: bytes below 32, above 126,
// and the backslash written as \xHH.
std::string PrintableText(const std::string& text);

}  // namespace dorvik
