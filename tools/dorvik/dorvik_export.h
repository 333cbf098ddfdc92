// The export's view of a contact record, for the commands and their tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/state/record_store.h"

namespace dorvik::tool {

// A day number (days from 1 January 1900, day 0) as an ISO date, 1900-01-01..2079-06-06.
std::string IsoDate(uint16_t day_number);
// The header of the CSV export: every field of the contact record, in record order.
std::vector<std::string> ExportFieldNames();

// The references of key key_number in key order, with the key texts when texts is given.
// False after a message when the walk fails or does not end.
bool WalkKey(RecordStore& store, int key_number, std::vector<DataReference>* references,
             std::vector<std::string>* texts);

}  // namespace dorvik::tool
