// What the engine's and the source library's error numbers mean, in words, for the one
// line of detail the programs write on the error stream where a message of their screen
// hides the cause, and for the tools' messages.
#pragma once

#include <cstdint>
#include <string>

namespace dorvik {

// "error N (what it means)" for an engine error; for an operating-system failure (10140)
// with the DOS code and its meaning.
std::string EngineErrorText(int16_t error, uint16_t dos_error);
// The same for the engine's current status (StoreError, LastDosError).
std::string EngineErrorText();

// Why the contact database name did not open, after the contact layer's open gave up:
// "NAME.DAT: " and the folder in front of the name missing (what its repairs then met
// says less), or the engine's current error.
std::string OpenFailureText(const std::string& name);

// What went wrong when a source database did not open: the system's reason for a file
// that could not be opened, or why its header is not that of a NUBRIX file.
std::string SourceErrorText(int16_t error);

}  // namespace dorvik
