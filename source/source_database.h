// The source database as the converter sees it: one NUBRIX database (NAME.DAT and
// NAME.IXN) open at a time, counted, read in the order of its index and closed.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "source/format.h"

namespace dorvik {

using SourceRecordBuffer = std::array<uint8_t, kSourceRecordSize>;

// Opens name + ".DAT" (record size 251) and then name + ".IXN" (key length 25, duplicates
// allowed). True only when both are open; a file that cannot be opened for reading and
// writing gives false with SourceError its system code. Damaged headers are fatal.
bool OpenSourceDatabase(const std::string& name);

// (Records in the data file) - (free count) - 2: the used data records less one.
int32_t SourceRecordCount();

// Reads the data record of the next key into record. At the end of the index it closes
// both files and returns false. A reference to no data record is fatal (1012).
bool ReadNextSource(SourceRecordBuffer& record);

// Closes the data file, then the index file; record 0 of each is written back as its 14
// header bytes followed by zero bytes. Files that are not open are left alone.
void CloseSourceDatabase();

}  // namespace dorvik
