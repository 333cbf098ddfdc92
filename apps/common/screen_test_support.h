// The screen of a program's run in tests that collect its standard output and its error
// stream together: the lines of detail the error stream added ("PROGRAM: ...") taken out,
// so that what is compared is the screen the program's messages make. For tests only.
#pragma once

#include <string>

namespace dorvik::screen_test {

inline std::string ScreenOf(const std::string& output, const std::string& program) {
  const std::string prefix = program + ": ";
  std::string screen;
  size_t at = 0;
  while (at < output.size()) {
    const bool line_start = at == 0 || output[at - 1] == '\n' || output[at - 1] == '\r';
    if (line_start && output.compare(at, prefix.size(), prefix) == 0) {
      size_t end = output.find('\n', at);
      at = end == std::string::npos ? output.size() : end + 1;
      continue;
    }
    screen += output[at++];
  }
  return screen;
}

}  // namespace dorvik::screen_test
