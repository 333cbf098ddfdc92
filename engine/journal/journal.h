// The save-mode journal of a store (its "DIA" file): before-images of headers and pages,
// forced to disk before the changes they protect, committed or rolled back as a whole.
// The bytes are described in dia_format.h.
#pragma once

#include <array>
#include <cstdint>

#include "engine/format/dia_format.h"
#include "engine/format/index_format.h"
#include "engine/state/record_store.h"

namespace dorvik {

// The before-image of header k in its journal form (26 bytes; for k = 0 the data header
// with mark 0 and five zero bytes).
using HeaderImage = std::array<unsigned char, kJournalHeaderImageSize>;
HeaderImage HeaderImageOf(const RecordStore& store, int k);

// Append one record at the current end of the journal (kept back, files.h: the records of
// a change reach the file in one write, before the first change they protect). JournalPage
// takes the page as the pool holds it (unpacked); the pool marks its buffer journaled (JournalPageBuffer,
// page_pool.h), so that the page reaches the index file only after the journal was forced.
void JournalHeader(RecordStore& store, int k, const HeaderImage& before, int32_t chain_value);
void JournalPage(RecordStore& store, int key_number, int32_t page,
                 const std::array<unsigned char, kPageImageSize>& image);
// The before-image of the data header for a delete of record_number, whose first word
// (first_word) the free link is about to overwrite.
void JournalDeletedRecord(RecordStore& store, int32_t record_number, int32_t first_word);

// Forces the journal to disk; when that had to close and reopen the file, seeks to its
// end so that appending goes on.
void ForceJournal(RecordStore& store);
// Cuts the journal to its first byte and, unless in networked shared use, forces it.
void CommitJournal(RecordStore& store);
// Replays the journal (every before-image back in its file), makes the restored files
// durable, then commits. 10180 when the journal cannot be replayed. The replay writes the
// files directly: the caller first drops the store's pages from the pool (DiscardPages).
void RollBackJournal(RecordStore& store);

// Brings a store back to its state before an interrupted change, from the journal left
// behind in its "DIA" file (opened at store.dialog): the rollback above (the store's
// pages dropped from the pool first, as for RollBackJournal). A journal that
// holds no change (its first byte only, or the marker 2000 after it) changes nothing.
void ReplayLeftOverJournal(RecordStore& store);

}  // namespace dorvik
