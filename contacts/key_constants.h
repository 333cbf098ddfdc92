// The constant block that every program of the suite carries in its initialised data:
// the key lengths, the key-count marker and the key count.
//
//   offset size  contents
//        0    6  KeyLengths of keys 1 to 6: 20, 20, 5, 2, 2, 4
//        6    1  5, the length of the marker that follows
//        7    5  KeyCountMarker, the characters V o T e Q
//       12    1  KeyCount: 5 as built, 6 once the key-count patcher has run
//       13    1  0
//
// The patcher changes the KeyCount byte in the program files themselves, so the block
// is read at run time through a volatile access: the compiler can neither fold it into
// the code nor drop it. Nothing else in the suite fixes the key count or a key length.
// The marker must not occur after the block in a program file (the patcher takes the
// last one), so no other code spells it out: it is read from the block where needed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace dorvik {

inline constexpr size_t kKeyConstantBlockSize = 14;
inline constexpr size_t kKeyCountOffset = 12;
inline constexpr size_t kKeyCountMarkerOffset = 7;
inline constexpr size_t kKeyCountMarkerLength = 5;
// Keys the contact record defines (key texts exist for keys 1 to 6).
inline constexpr int kDefinedKeys = 6;

// The number of keys the contact layer makes, maintains and rebuilds (keys 1 to
// KeyCount), as the block holds it now.
uint8_t KeyCount();
// The KeyLengths entry of key 1 to 6; 0 for any other key number.
uint8_t KeyLength(int key_number);
// The marker text, as the block holds it.
std::string KeyCountMarker();
// The 14 bytes of the block, as they are now.
std::array<uint8_t, kKeyConstantBlockSize> KeyConstantBlock();

}  // namespace dorvik
