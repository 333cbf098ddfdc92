// The converter's run: banner, command line, the two databases, the main loop that
// converts every source record in index order into a contact with all its keys, the
// total and the closing lines. The program's modules are started before it runs.
#pragma once

#include <span>
#include <string>

#include "dorvik_version.h"

namespace dorvik {

inline constexpr std::string_view kConverterBanner = "ZEMTRO version " DORVIK_VERSION " for Linux";

// Starts the modules in their order: the checked program output, the engine, the
// source-format library, the contact layer (each puts its exit procedure in front of the
// chain).
void StartConverterModules();
// Runs the converter with its parameters and ends the program with its exit code. A first
// parameter --help, -h or --version is answered before anything else is done.
[[noreturn]] void RunConverter(std::span<const std::string> parameters);

}  // namespace dorvik
