// Plain ASCII letter case: only a..z become A..Z; every other byte, code page 437
// letters included, stays as it is. Used for names, switches and texts that the suite
// compares or stores without regard to case.
#pragma once

#include <string>
#include <string_view>

namespace dorvik::platform {

constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string AsciiUpper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = AsciiUpper(c);
  return upper;
}

// Whether a and b are equal once both are upper-cased as above.
constexpr bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

}  // namespace dorvik::platform
