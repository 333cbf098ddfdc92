// Record text is code page 437 in the files and UTF-8 in CSV files and on the console.
// Every one of the 256 bytes has one character: the PC screen's symbols for 1..31 and
// 127, and "␀" (U+2400) for byte 0, so a dump can be written back unchanged.
#pragma once

#include <string>
#include <string_view>

namespace dorvik {

std::string Cp437ToUtf8(std::string_view bytes);

// Converts UTF-8 text to code page 437. On failure returns false with *problem saying
// what is wrong: text that is not UTF-8, or a character code page 437 lacks.
bool Utf8ToCp437(std::string_view text, std::string* bytes, std::string* problem);

}  // namespace dorvik
