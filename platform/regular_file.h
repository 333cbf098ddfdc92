// Whether a name denotes an ordinary file.
//
// DOS knew files, directories and volume labels, and its attributes tell them apart. Linux
// also has pipes, sockets and devices, which GetAttributes reports like files; a program
// that looks for a file to open and change must not take one of those for it (opening a
// device or a pipe can block or have effects of its own). These ask the platform for the
// kind of the file without opening it.
#pragma once

#include <string>

#include "platform/platform.h"

namespace dorvik::platform {

// True when name, resolved as every name operation resolves it (letter case, '\'), is a
// regular file or a link to one.
inline bool IsRegularFile(const std::string& name) {
  return Os().IsRegularFile(name);
}

// True when name, exactly as written (no letter-case resolution, no '\' separators), is a
// regular file or a link to one: for names that are Linux names, which differ by case.
inline bool IsRegularFileExactly(const std::string& name) {
  return Os().IsRegularFileExactly(name);
}

}  // namespace dorvik::platform
