// Whether a name denotes an ordinary file.
//
// DOS knew files, directories and volume labels, and its attributes tell them apart. Linux
// also has pipes, sockets and devices, which GetAttributes reports like files; a program
// that looks for a file to open and change must not take one of those for it (opening a
// device or a pipe can block or have effects of its own). This asks the kind of the file
// without opening it.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/platform.h"

namespace dorvik::platform {

// True when name, resolved as every name operation resolves it (letter case, '\'), is a
// regular file or a link to one.
inline bool IsRegularFile(const std::string& name) {
  struct stat st;
  return ::stat(Os().ResolveName(name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// True when name, exactly as written (no letter-case resolution, no '\' separators), is a
// regular file or a link to one: for names that are Linux names, which differ by case.
inline bool IsRegularFileExactly(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace dorvik::platform
