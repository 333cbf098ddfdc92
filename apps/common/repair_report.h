// The one line of detail a program adds on standard error when a database could not be
// opened because its repair failed or was refused: the screens of the programs say only
// that the open failed.
#pragma once

#include <string>
#include <string_view>

namespace dorvik {

// Writes "<program>: <name>: repair failed: <cause>" to standard error when the last
// repair failed (its cause is known), and forgets the cause. True when it wrote the line.
bool ReportFailedRepair(std::string_view program, const std::string& name);

}  // namespace dorvik
