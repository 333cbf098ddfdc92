// The bytes of the journal and dialog file (extension "DIA").
//
// In save mode the file is a journal: byte 0 stays; records follow from offset 1 in the
// order written, up to the end of the file or up to the word 2000 (the dialog marker,
// which reads as an empty journal). Committing cuts the file to its first byte. Each
// record starts with a 16-bit tag: 1..62 a page record (the tag is its item count), 1000
// a header record, 2000 the end.
//
// Header record (34 bytes):
//   0  int16  tag 1000
//   2  int16  key number k (0 = the data file)
//   4  26     before-image of header k as stored (for k = 0 the 21 data-header bytes with
//             mark 0, then 5 bytes that are never read back)
//  30  int32  chain value: -2, or the free-chain head after taking a section or page
//
// Page record (n * (L + 9) + 14 bytes, L the key length of the page's key):
//   0                int16  item count n of the before-image (1..62), the tag
//   2                byte   key number
//   3                byte   not read back
//   4                int16  high word of the leftmost child
//   6                n items of L + 9 bytes, packed as on disk
//   6 + n * (L + 9)  int32  page number
//  10 + n * (L + 9)  int32  leftmost child page
//
// In shared use the same file is the dialog file:
//   0                      byte   gate byte (0 when created); its lock is the open gate
//   1                      int16  marker 2000 when the change flags are valid
//   3 + s * FlagSetSize    the change flags of station s, s = 0..MaxStations
// Change flags: bit k (bit k mod 8 of byte k div 8) for k = 0..key count means file k
// changed (0 the data file, k >= 1 the index of key k); bit key count + 1 means that
// anything changed; every byte FFh means everything changed.
#pragma once

#include <cstdint>

#include "engine/base/bytes.h"
#include "engine/format/index_format.h"

namespace dorvik {

// --- Journal.
inline constexpr int16_t kJournalHeaderTag = 1000;
inline constexpr int16_t kJournalEndTag = 2000;  // also the dialog marker
inline constexpr int32_t kNoChainValue = -2;
inline constexpr int kJournalStart = 1;  // records follow the first byte

inline constexpr int kJournalTag = 0;
inline constexpr int kJournalKeyNumber = 2;
inline constexpr int kJournalHeaderImage = 4;
inline constexpr int kJournalHeaderImageSize = 26;
inline constexpr int kJournalChainValue = 30;
inline constexpr int kJournalHeaderRecordSize = 34;
static_assert(kJournalHeaderImageSize == kKeyHeaderSize);

inline constexpr int kJournalPageKey = 2;
inline constexpr int kJournalPageUnused = 3;
inline constexpr int kJournalPageChildHigh = 4;
inline constexpr int kJournalPageItems = 6;
inline constexpr int kJournalPageTrailer = 8;  // page number and leftmost child

// The size of a page record of n items of a key of length key_length.
inline constexpr int JournalPageRecordSize(int n, int key_length) {
  return n * (key_length + 9) + 14;
}
static_assert(JournalPageRecordSize(3, 20) == 101);

// --- Dialog.
inline constexpr int kDialogGate = 0;
inline constexpr int kDialogMarker = 1;
inline constexpr int kDialogFlagSets = 3;
inline constexpr int kWriteRegionLength = 3;

// Bytes of one station's change-flag set for a store of key_count keys.
inline constexpr int FlagSetSize(int key_count) {
  return (key_count + 1) / 8 + 1;
}
static_assert(FlagSetSize(5) == 1 && FlagSetSize(7) == 2);

// Offset of station s's flag set, and of the write region.
inline constexpr int64_t FlagSetOffset(int station, int flag_set_size) {
  return kDialogFlagSets + int64_t{station} * flag_set_size;
}
inline constexpr int64_t WriteRegionOffset(int max_stations, int flag_set_size) {
  return int64_t{flag_set_size} * (max_stations + 1);
}
// 50 stations, 5 keys: the region is the last three bytes of the 54-byte flag area.
static_assert(WriteRegionOffset(50, 1) == 51 && FlagSetOffset(51, 1) == 54);

}  // namespace dorvik
