// The save-mode journal of a store (the "DIA" file): before-images of headers and pages,
// forced to disk before the changes they protect, committed or rolled back as a whole.
#pragma once

#include "engine/store/record_store.h"

namespace dorvik {

// Forces the journal to disk; when that had to close and reopen the file, seeks to its
// end so that appending goes on.
void ForceJournal(RecordStore& store);

}  // namespace dorvik

namespace dorvik {

// Brings a store back to its state before an interrupted change, from the journal left
// behind in its "DIA" file (opened at store.dialog). A journal that holds no change (its
// first byte only, or the empty-journal marker 2000 after it) needs nothing.
void ReplayLeftOverJournal(RecordStore& store);

}  // namespace dorvik
