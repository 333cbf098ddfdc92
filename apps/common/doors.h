// The doors every program of the suite answers before it starts anything or touches a
// file: --help and -h show its usage, --version its name and the suite's version, both on
// standard output, with exit code 0.
#pragma once

#include <string>
#include <string_view>

#include "dorvik_version.h"

namespace dorvik {

enum class Door { kNone, kHelp, kVersion };

inline Door DoorOf(std::string_view word) {
  if (word == "--help" || word == "-h") return Door::kHelp;
  if (word == "--version") return Door::kVersion;
  return Door::kNone;
}

// "NAME VERSION" and a line end.
inline std::string VersionLine(std::string_view program) {
  return std::string(program) + " " + DORVIK_VERSION + "\n";
}

}  // namespace dorvik
