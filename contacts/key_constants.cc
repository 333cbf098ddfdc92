#include "contacts/key_constants.h"

namespace dorvik {

// The block itself, with C linkage so that the build can name it: every program that
// links the contact library is made to include it (see contacts/CMakeLists.txt), even
// one that never asks for the key count.
extern "C" {
__attribute__((used)) volatile uint8_t dorvik_key_constant_block[kKeyConstantBlockSize] = {
    20, 20, 5, 2, 2, 4, 5, 'V', 'o', 'T', 'e', 'Q', 5, 0};
}

namespace {
uint8_t BlockByte(size_t offset) {
  return dorvik_key_constant_block[offset];
}
}  // namespace

uint8_t KeyCount() {
  return BlockByte(kKeyCountOffset);
}

uint8_t KeyLength(int key_number) {
  if (key_number < 1 || key_number > kDefinedKeys) return 0;
  return BlockByte(static_cast<size_t>(key_number - 1));
}

std::string KeyCountMarker() {
  std::string marker(kKeyCountMarkerLength, '\0');
  for (size_t i = 0; i < kKeyCountMarkerLength; ++i) {
    marker[i] = static_cast<char>(BlockByte(kKeyCountMarkerOffset + i));
  }
  return marker;
}

std::array<uint8_t, kKeyConstantBlockSize> KeyConstantBlock() {
  std::array<uint8_t, kKeyConstantBlockSize> block{};
  for (size_t i = 0; i < kKeyConstantBlockSize; ++i) block[i] = BlockByte(i);
  return block;
}

}  // namespace dorvik
