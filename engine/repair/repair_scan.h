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

struct ScannedRecord {
  int32_t head = 0;
  uint16_t length = 0;
  std::vector<int32_t> sections;  // chain order, head first
};

struct LeftOutRecord {
  int32_t head = 0;
  std::string what;  // what was wrong
  std::string key;   // key 1 built from the head's bytes (empty when no builder)
};

struct DataScan {
  int32_t section_length = 0;
  int32_t sections = 0;  // whole sections after the header
  bool free_chain_believed = false;
  std::vector<ScannedRecord> kept;
  std::vector<LeftOutRecord> left_out;
  std::vector<bool> used;  // per section (0 = the header): part of a kept record
};

// Surveys the raw data file (open, section length section_length). trust_free_chain:
// the header's free chain may be believed (the store was closed properly). builder, when
// not null, gives the key text of a left-out record; check, when not null, is the
// caller's test of a record's bytes. Only an I/O failure fails (its status).
void ScanDataFile(StoreFile& file, int32_t section_length, bool trust_free_chain,
                  KeyBuilder builder, RecordCheck check, DataScan* scan);

// Reads the bytes of a kept record from the raw file into out (resized to its length).
bool ReadScannedRecord(StoreFile& file, int32_t section_length, const ScannedRecord& record,
                       std::vector<uint8_t>* out);

// A key text or reason as one line of printable characters: bytes below 32, above 126,
// and the backslash written as \xHH.
std::string PrintableText(const std::string& text);

}  // namespace dorvik
