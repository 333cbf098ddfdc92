// Rebuild: makes a store's index anew from its data file. The recovery for a store that
// was not closed properly (10010), and the way to give a store another key count or key
// table. The records stay where they are: the data file is moved aside as name.SAV (or an
// existing name.SAV, left by a rebuild that did not finish, is taken as it is), a new
// empty store is made under the same names, the saved data file is put back in its place,
// and every key of every record is inserted again, one key number per pass over the data
// file. A record whose key is refused as a duplicate (on a key without duplicates) is
// removed and written to name.MSG.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/callbacks.h"
#include "engine/store/store.h"

namespace dorvik {

// names: "data;index" or one name for both (extensions are replaced). section_length:
// the data file's section length (at most 65520; it is used when the data header holds
// none). The progress procedure RebuildProgress, when set, is called after every record.
// Errors, before any file is touched: 10412 section length above 65520, 10020 below
// 21, 10050 a key count outside 0..10, 10055 a key length outside 1..30, 10411 no memory
// for the SectionBuffer. Then: 10410 the data file cannot be moved and no name.SAV
// exists; 10411 no memory for the record buffer; the I/O result of a failed write of the
// duplicate log; otherwise the number of the failing engine operation (10190 for a
// damaged record chain). After any failure past the move the store is left marked, so
// that it is refused at its next open (10010) and rebuilt again.
void RebuildStore(const std::string& names, int32_t section_length, int16_t key_count,
                  const KeyTable& keys, KeyBuilder builder);

inline constexpr int32_t kMaxRepairSectionLength = 65520;

}  // namespace dorvik
