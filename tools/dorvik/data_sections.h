// The sections of an open store's data file, read a block at a time, for the commands
// that go through the whole file (check, count): one transfer per few hundred sections
// instead of one per section, in memory of one block whatever the file's size.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "engine/state/record_store.h"

namespace dorvik::tool {

class DataSectionReader {
 public:
  explicit DataSectionReader(RecordStore& store);

  // The bytes of section s (1..sections given out), valid until the next call, read
  // with a block that starts up to back sections before it; nullptr with the engine's
  // status when it cannot be read. A section the block read cannot give is read on its
  // own, so that a failure is the engine's own for that section.
  const uint8_t* Get(int32_t s, int32_t back);

 private:
  const uint8_t* Bytes(int32_t s) const;

  RecordStore& store_;
  int32_t length_;
  int32_t per_block_;
  std::vector<uint8_t> block_;
  std::vector<uint8_t> single_;
  int32_t first_ = 0;
  int32_t count_ = 0;
  int32_t failed_from_ = std::numeric_limits<int32_t>::max();
};

// The number of head sections (first word 0: the records in use) among the sections
// the data header gives out; false with the engine's status when the file cannot be
// read.
bool CountHeadSections(RecordStore& store, int64_t* count);

}  // namespace dorvik::tool
