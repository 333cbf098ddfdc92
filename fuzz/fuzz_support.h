// What the fuzz targets share: a scratch directory for the files an input is cut into, and
// the writing of those files.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

namespace dorvik::fuzz {

// A fresh directory, on the memory file system where the machine has one: the engine
// forces its files to disk, which costs nothing there, and the paths are the same.
inline std::string MakeScratchDirectory() {
  struct stat info {};
  const bool memory = ::stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode);
  std::string pattern = std::string(memory ? "/dev/shm" : "/tmp") + "/dorvik-fuzz-XXXXXX";
  const char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) ::abort();
  return made;
}

inline void WriteInputFile(const std::string& directory, const std::string& name,
                           const uint8_t* data, size_t size) {
  std::ofstream out(directory + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace dorvik::fuzz
