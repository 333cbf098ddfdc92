// The one line of detail a program adds on standard error when a database could not be
// opened: the screens of the programs say only that the open failed.
#pragma once

#include <string>
#include <string_view>

namespace dorvik {

// Writes "<program>: <name>: repair failed: <cause>" to standard error when the last
// repair failed (its cause is known), and forgets the cause. True when it wrote the line.
bool ReportFailedRepair(std::string_view program, const std::string& name);

// Tells on standard error why the open of name failed, once: the cause of a failed
// repair; else the open loop's own cause (a file or folder that cannot be used, a wait
// that reached its bound); else fallback (the engine's error for the file).
void TellOpenFailure(std::string_view program, const std::string& name,
                     const std::string& fallback);

}  // namespace dorvik
