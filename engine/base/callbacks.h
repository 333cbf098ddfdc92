// What the engine asks of the program instead of doing it itself. The engine never prints,
// waits on the user or ends the program: a repair reports its progress, a caller decides
// whether and how long to wait before an attempt is repeated, and only the program halts.
// These are the shapes of those calls; the contact layer and the programs supply them.
#pragma once

#include <cstdint>
#include <string>

namespace dorvik {

// Called by rebuild and reorganise after each record of a pass: the key whose pass runs
// (0 in the copy phase of a reorganise), records read and keys (or records) written so
// far in the pass, the record just handled and its length.
using RebuildProgressProc = void (*)(uint16_t key_number, int32_t records_read,
                                     int32_t keys_written, const uint8_t* record,
                                     uint16_t record_length);

// Builds key number key_number (1-based) of a record given as its bytes; the engine keeps
// at most the first 30 characters.
using KeyBuilder = std::string (*)(const uint8_t* record, int16_t key_number);

// Turns an old record into a new one during a reorganise; length is in and out. Returns
// whether the record is kept.
using RecordConverter = bool (*)(const uint8_t* old_record, uint8_t* new_record, uint16_t& length);

// Tests the bytes of a record read by a repair: an empty text accepts it, any other text
// says what is wrong with it (the record is then left out of the repaired store).
using RecordCheck = std::string (*)(const uint8_t* record, uint16_t length);

// Called after every attempt of an engine operation that a caller may repeat; it may wait
// before the next attempt. True gives the operation up.
using AttemptHook = bool (*)();

// Ends the program with an exit code, running the exit procedures.
using HaltProc = void (*)(uint8_t code);

// The engine-wide rebuild progress procedure: nullptr unless the caller sets it before a
// rebuild or reorganise.
extern RebuildProgressProc RebuildProgress;

}  // namespace dorvik
