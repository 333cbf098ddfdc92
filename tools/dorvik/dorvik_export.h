// The export's view of a contact record, for the commands and their tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dorvik::tool {

// A day number (days from 1 January 1900, day 0) as an ISO date, 1900-01-01..2079-06-06.
std::string IsoDate(uint16_t day_number);
// The header of the CSV export: every field of the contact record, in record order.
std::vector<std::string> ExportFieldNames();

}  // namespace dorvik::tool
