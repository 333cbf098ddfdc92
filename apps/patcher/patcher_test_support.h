// Fixtures shared by the patcher's tests: stand-ins for the suite's executables, made of
// filler bytes with the 14-byte constant block at chosen places.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

namespace dorvik::patcher_testing {

// Key lengths 20, 20, 5, 2, 2, 4; the marker length 5; "VoTeQ"; key count 5; 0.
inline const std::string kConstantBlock("\x14\x14\x05\x02\x02\x04\x05VoTeQ\x05\x00", 14);
inline constexpr size_t kMarkerOffset = 7;     // of the marker in the block
inline constexpr size_t kKeyCountOffset = 12;  // of the key count byte in the block

// size filler bytes (a pattern that never forms the marker) with a constant block copied
// to each of the given offsets.
inline std::string ProgramBytes(size_t size, std::initializer_list<size_t> blocks) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  for (size_t at : blocks) bytes.replace(at, kConstantBlock.size(), kConstantBlock);
  return bytes;
}

// The bytes a patched file must hold: the key count of the block at block_offset is 6.
inline std::string Patched(std::string bytes, size_t block_offset) {
  bytes[block_offset + kKeyCountOffset] = 6;
  return bytes;
}

}  // namespace dorvik::patcher_testing
