/*
 * Keeps one data file and one index file as file-global state and drives the keyfile calls in
 * sequence. The .DAT file is opened, then the .IXN file. Counting uses the data header. Reading
 * takes the data record of each next index key, and the end of the index closes both files.
 * not_opened holds the name being opened, so after a failed open it names the file that failed.
 */
#include "source/source_database.h"

#include <algorithm>

#include "source/fatal_error.h"
#include "source/keyfile.h"
#include "source/status.h"

namespace dorvik {
namespace {

SourceDataFile source_data;
SourceIndexFile source_index;
std::string not_opened;

}  // namespace

bool OpenSourceDatabase(const std::string& name, SourceAccess access) {
  // The name is set before each open, so a failure leaves the failing file's name in place.
  not_opened = name + ".DAT";
  OpenSourceDataFile(source_data, not_opened, kSourceRecordSize, access);
  if (!SourceOk) return false;
  not_opened = name + ".IXN";
  OpenSourceIndexFile(source_index, not_opened, kSourceKeyLength, true, access);
  return SourceOk;
}

const std::string& SourceFileNotOpened() {
  return not_opened;
}

int32_t SourceRecordCount() {
  // record_count includes record 0. For example, a header plus 5 records with 2 free gives 6 - 2 -
  // 2 = 2. The int64 result is clamped to the int32 range because a damaged free count can push it
  // anywhere.
  int64_t count = source_data.record_count - source_data.header.free_count - 2;
  return static_cast<int32_t>(std::clamp<int64_t>(count, INT32_MIN, INT32_MAX));
}

bool ReadNextSource(SourceRecordBuffer& record) {
  // Once the files are closed, whether by the end of the walk or never opened, the call reports
  // the end without touching the index.
  if (!source_index.file.IsOpen() || !source_data.IsOpen()) {
    SourceOk = false;
    return false;
  }
  int32_t reference = 0;
  std::string key;
  NextSourceKey(source_index, &reference, &key);
  if (!SourceOk) {
    CloseSourceDatabase();
    // CloseSourceDatabase sets SourceOk to true, so it is set back to false to report the end.
    SourceOk = false;
    return false;
  }
  // Reference 0 is the header, and references at or past record_count lie beyond the last whole
  // record. Both are fatal as 1012, with the reference given as the record.
  if (reference < 1 || reference >= source_data.record_count) {
    SourceOk = false;
    SourceError = kSourceReferenceOutside;
    SourceFatalError(reference, source_data.name);
  }
  ReadSourceRecord(source_data, reference, record.data());
  return true;
}

void CloseSourceDatabase() {
  CloseSourceDataFile(source_data);
  CloseSourceIndexFile(source_index);
}

}  // namespace dorvik
