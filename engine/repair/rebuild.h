// Rebuild: makes a store's index anew from its data file. The recovery for a store that
// was not closed properly (10010), and the way to give a store another key count or key
// table. The records stay where they are: the data file and the index file are moved
// aside (name.SAV, name.IXS; see repair_files.h, which also tells how a run that stopped
// is taken over), the saved data file is surveyed (repair_scan.h), a new empty index is
// made beside a copy of it, every section that no readable record uses goes on a new
// free chain, and every key of every readable record is inserted again, one key number
// per pass. A record that cannot be read whole is left out and named in name.MSG; a
// record whose key is refused as a duplicate (on a key without duplicates) is removed and
// written to name.MSG. The repair counts as done only when the result passes
// VerifyRepairedStore; whatever fails, the files are put back as they were.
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
// for the SectionBuffer, 10410 neither a data file nor a saved one, 9908 a file or folder
// the repair would have to write is read-only (LastRepair.cause names it). Then: the
// number of the failing engine or file operation, the I/O result of a failed write of
// the log, or 10190 when the result does not pass its check; the files are then as they
// were (or, when even putting them back failed, name.SAV is there for the next run).
void RebuildStore(const std::string& names, int32_t section_length, int16_t key_count,
                  const KeyTable& keys, KeyBuilder builder);

inline constexpr int32_t kMaxRepairSectionLength = 65520;

// The engine-wide record check of rebuild and reorganise: nullptr (every record whose
// chain is sound is kept) unless the caller sets it. A record it refuses is left out.
extern RecordCheck RepairRecordCheck;

}  // namespace dorvik
