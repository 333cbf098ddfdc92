// The source-format library's status: every operation reports its outcome in SourceOk
// and SourceError. Almost every failure on an open file is fatal and ends in
// SourceFatalError (fatal_error.h); only a file that cannot be opened is reported back
// to the caller.
#pragma once

#include <cstdint>

namespace dorvik {

extern bool SourceOk;
extern int16_t SourceError;

// Called once by SourceFatalError before the program ends; none at start.
using SourceFatalProcedure = void (*)();
extern SourceFatalProcedure SourceFatalHook;

// Error numbers besides the system's result codes (2, 3, 5, 6, ...).
enum SourceErrorNumber : int16_t {
  kSourceReadNoRecord = 100,      // a read delivered no (or no whole) record
  kSourceWriteNoRecord = 101,     // a write wrote no (or no whole) record
  kSourceRecordSizeAbove = 1000,  // data file opened with a record size above 251
  kSourceRecordSizeBelow = 1001,  // data file opened with a record size below 14
  kSourceKeyLengthAbove = 1002,   // index file opened with a key length above 25
  kSourceDataHeaderSize = 1003,   // data file header gives another record size
  kSourceIndexHeaderSize = 1004,  // index file header gives another page size
  kSourceLowMemory = 1005,        // not enough memory for the page cache at start-up
  // Damaged index files.
  kSourceItemCountAbove = 1010,    // an index page holds more than 60 items
  kSourcePageOutside = 1011,       // a root or child page number outside the index file
  kSourceReferenceOutside = 1012,  // a data reference that is not a data record
  kSourcePageRevisited = 1013,     // a walk reached an index page twice (a loop)
};

}  // namespace dorvik
