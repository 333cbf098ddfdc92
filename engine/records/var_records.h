// Variable-length records: a record of up to 65535 bytes stored as a chain of data-file
// sections (a head section and continuation sections; the layout is in data_format.h).
// The head's section number is the record's reference, the data reference that keys
// point to. Every operation passes its sections through the SectionBuffer.
//
// Each operation starts with ResetStoreStatus and reports through StoreOk/StoreError.
// A chain link outside the sections given out (0, negative, past the last), a chain
// longer than the data file has sections (a loop), or a length word larger than its
// section can hold is damage: 10190, and the store must be rebuilt. A store whose section
// length exceeds the SectionBuffer is refused with 10411.
#pragma once

#include <cstdint>

#include "engine/files/files.h"
#include "engine/state/record_store.h"

namespace dorvik {

// Stores length bytes of data as a new record; *reference is its head section. The chain
// is written from its last piece to its first, so that every section is written once
// with its final link. After a failure the sections added so far stay allocated,
// referenced by nothing, and *reference means nothing.
void AddVarRecord(RecordStore& store, DataReference* reference, const void* data, uint16_t length);
// Copies at most maximum bytes of the record into data; *count is the number copied (0
// after a failure). No section after the one that reached the maximum is read.
void GetVarRecordPart(RecordStore& store, DataReference reference, void* data, uint16_t maximum,
                      uint16_t* count);
void GetVarRecord(RecordStore& store, DataReference reference, void* data, uint16_t* count);
// The record's length, from the section trailers alone. After a failure *length is the
// sum of the sections read.
void VarRecordLength(RecordStore& store, DataReference reference, uint16_t* length);
// Frees every section of the record, head first. The whole chain is checked before the
// first section is freed, so a damaged chain frees nothing.
void DeleteVarRecord(RecordStore& store, DataReference reference);

// Reads the next record of a raw data file (not an open store) with section length
// section_length: the first head section after *position and its chain. *count is the
// record's length and *position becomes the head's section number. With skip_copy the
// record is only measured: nothing is copied and *position stays, so the next call
// returns the same record. At the end of the file: *count 0, *position unchanged, OK; a
// partial section at the end of the file is not a record. A failed search gives count 0;
// a failed read of the record's sections leaves count and position and reports 10363 for
// a DOS error (10140), 10070 for a short read.
void ReadNextVarRecord(StoreFile& file, uint16_t section_length, int32_t* position, bool skip_copy,
                       void* data, uint16_t* count);

}  // namespace dorvik
