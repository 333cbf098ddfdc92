// The source database as the converter sees it: one NUBRIX database (NAME.DAT and
// NAME.IXN) open at a time, counted, read in the order of its index and closed.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "source/format.h"
#include "source/keyfile.h"

namespace dorvik {

using SourceRecordBuffer = std::array<uint8_t, kSourceRecordSize>;

// Opens name + ".DAT" (record size 251) and then name + ".IXN" (key length 25, duplicates
// allowed), for reading and writing as the converter does, or read-only for a tool that
// only looks. True only when both are open; a file that cannot be opened so gives false
// with SourceError its system code. Damaged headers are fatal.
bool OpenSourceDatabase(const std::string& name, SourceAccess access = SourceAccess::kReadWrite);
// The file that the last OpenSourceDatabase that failed could not open (for a message).
const std::string& SourceFileNotOpened();

// (Records in the data file) - (free count) - 2: the used data records less one.
int32_t SourceRecordCount();

// Reads the data record of the next key into record. At the end of the index it closes
// both files and returns false. A reference to no data record is fatal (1012).
bool ReadNextSource(SourceRecordBuffer& record);

// Closes the data file, then the index file; when they were opened for reading and
// writing, record 0 of each is written back as its 14 header bytes followed by zero
// bytes. Files that are not open are left alone.
void CloseSourceDatabase();

}  // namespace dorvik
