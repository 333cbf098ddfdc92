// Reorganise: rewrites a store completely. Every readable record is copied from the old
// data file into a new, compact one (each record through a RecordConverter, which may
// change it or drop it), then every key of every record is inserted into a new index.
// Free sections and sections that belong to no record disappear.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/callbacks.h"
#include "engine/store/store.h"

namespace dorvik {

// names: "data;index;save". The old data file is moved to save.SAV (by copying when the
// rename fails, for a save name on another device; the save name counts only when it
// differs from the index name, and is otherwise the data name) and the index file to
// index.IXS; an existing save.SAV, left by a run that did not finish, is taken over
// (repair_files.h). The saved file is surveyed (repair_scan.h): a record that cannot be
// read whole is left out and named in data.MSG, which also takes the duplicates. new_length
// and old_length are the section lengths of the new and the old data file (21..65520);
// the new record buffer has extra bytes beyond the longest old record. RebuildProgress,
// when set, is called after every record: with key number 0 in the copy phase, then in
// each key pass. Errors as RebuildStore's. The repair counts as done only when the result
// passes VerifyRepairedStore; whatever fails, the files are put back as they were.
void ConvertStore(const std::string& names, int32_t new_length, int16_t key_count,
                  const KeyTable& keys, int32_t old_length, int16_t extra, KeyBuilder builder,
                  RecordConverter converter);
// ConvertStore with one section length for both files, no extra bytes and KeepUsedRecord.
void ReorganiseStore(const std::string& names, int32_t section_length, int16_t key_count,
                     const KeyTable& keys, KeyBuilder builder);
// Keeps a record that begins with a 32-bit zero (a record in use), unchanged.
bool KeepUsedRecord(const uint8_t* old_record, uint8_t* new_record, uint16_t& length);

}  // namespace dorvik
