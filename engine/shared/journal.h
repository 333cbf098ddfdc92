// The save-mode journal of a store (its "DIA" file): before-images of headers and pages,
// forced to disk before the changes they protect, committed or rolled back as a whole.
// The bytes are described in dia_format.h.
#pragma once

#include <array>
#include <cstdint>

#include "engine/index/page_pool.h"
#include "engine/shared/dia_format.h"
#include "engine/store/record_store.h"

namespace dorvik {

// The before-image of header k in its journal form (26 bytes; for k = 0 the data header
// with mark 0 and five zero bytes).
using HeaderImage = std::array<unsigned char, kJournalHeaderImageSize>;
HeaderImage HeaderImageOf(const RecordStore& store, int k);

// Append one record at the current end of the journal. JournalPage marks the buffer
// journaled: it may reach the index file only after the journal was forced.
void JournalHeader(RecordStore& store, int k, const HeaderImage& before, int32_t chain_value);
void JournalPage(RecordStore& store, PageBuffer& buffer);
// The before-image of the data header for a delete of record_number, whose first word
// (first_word) the free link is about to overwrite.
void JournalDeletedRecord(RecordStore& store, int32_t record_number, int32_t first_word);

// Forces the journal to disk; when that had to close and reopen the file, seeks to its
// end so that appending goes on.
void ForceJournal(RecordStore& store);
// Cuts the journal to its first byte and, unless in networked shared use, forces it.
void CommitJournal(RecordStore& store);
// Replays the journal (every before-image back in its file), makes the restored files
// durable, then commits. 10180 when the journal cannot be replayed.
void RollBackJournal(RecordStore& store);

// Brings a store back to its state before an interrupted change, from the journal left
// behind in its "DIA" file (opened at store.dialog): the rollback above. A journal that
// holds no change (its first byte only, or the marker 2000 after it) changes nothing.
void ReplayLeftOverJournal(RecordStore& store);

}  // namespace dorvik
