/*
 * Reads data sections through one buffer of at most 256 KiB, or of one section if sections are
 * longer. first_ and count_ record which sections that buffer holds. A section outside that window
 * is read with a new block, or alone through GetRecord when the block read is not tried or fails.
 * CountHeadSections walks sections 1 to allocated in order through a single reader, so each block
 * it reads is read once.
 */
#include "tools/dorvik/data_sections.h"

#include <algorithm>

#include "engine/base/bytes.h"
#include "engine/base/status.h"
#include "engine/data/data_file.h"
#include "engine/files/files.h"

namespace dorvik::tool {
namespace {

// The position type the files floor's positioned read takes: a block read goes past the
// largest position only through the single-section reads, which say why they fail.
template <typename File, typename Position, typename Count, typename Buffer>
Position PositionOf(void (*)(File&, Position, Count, Buffer));
using ReadPosition = decltype(PositionOf(&ReadAt));

constexpr size_t kBlockBytes = 256 * 1024;

}  // namespace

// Example: 128-byte sections give 2048 sections per block and a 262144-byte buffer; a section
// longer than 256 KiB gives one section per block, as large as single_.
DataSectionReader::DataSectionReader(RecordStore& store)
    : store_(store),
      length_(store.SectionLength()),
      per_block_(std::max<int32_t>(1, static_cast<int32_t>(kBlockBytes) / length_)),
      block_(static_cast<size_t>(per_block_) * static_cast<size_t>(length_)),
      single_(static_cast<size_t>(length_)) {}

const uint8_t* DataSectionReader::Get(int32_t s, int32_t back) {
  if (s >= first_ && s < first_ + count_) return Bytes(s);
  const int32_t allocated = store_.DataDescriptor().allocated;
  // The block starts at most back sections before s and never before section 1. count ends at the
  // last allocated section, so a count of 1 or less sends s to the single read.
  const int32_t first = std::max(1, s - std::min(back, per_block_ - 1));
  const auto count =
      static_cast<int32_t>(std::min<int64_t>(per_block_, int64_t{allocated} - first + 1));
  const int64_t position = int64_t{first} * length_;
  const int64_t bytes = int64_t{count} * length_;
  if (count > 1 && first < failed_from_ &&
      position + bytes - 1 <= std::numeric_limits<ReadPosition>::max()) {
    ReadAt(store_.data, static_cast<ReadPosition>(position), static_cast<int32_t>(bytes),
           block_.data());
    if (StoreOk) {
      first_ = first;
      count_ = count;
      return Bytes(s);
    }
    failed_from_ = first;  // a short file: sections from here on are read one by one
    ResetStoreStatus();
  }
  GetRecord(store_, s, single_.data());
  return StoreOk ? single_.data() : nullptr;
}

const uint8_t* DataSectionReader::Bytes(int32_t s) const {
  return block_.data() + static_cast<size_t>(s - first_) * static_cast<size_t>(length_);
}

bool CountHeadSections(RecordStore& store, int64_t* count) {
  *count = 0;
  DataSectionReader reader(store);
  for (int32_t s = 1; s <= store.DataDescriptor().allocated; ++s) {
    const uint8_t* section = reader.Get(s, 0);
    if (section == nullptr) return false;
    if (GetInt32(section) == 0) ++*count;
  }
  ResetStoreStatus();
  return true;
}

}  // namespace dorvik::tool
