// Byte helpers for record layouts: little-endian numbers and length-prefixed texts at
// fixed offsets of a record buffer.
//
// Every reader tolerates a buffer that is shorter than the layout expects (a damaged or
// truncated record): bytes past the end of the buffer read as 0, and a text whose length
// byte claims more than its capacity is read as its capacity. Writers never write past
// the end of the buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dorvik::record_bytes {

inline uint8_t ByteAt(std::span<const uint8_t> bytes, size_t offset) {
  return offset < bytes.size() ? bytes[offset] : uint8_t{0};
}

inline uint16_t ReadLe16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>(ByteAt(bytes, offset) | ByteAt(bytes, offset + 1) << 8);
}

inline uint32_t ReadLe32(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint32_t>(ByteAt(bytes, offset)) |
         static_cast<uint32_t>(ByteAt(bytes, offset + 1)) << 8 |
         static_cast<uint32_t>(ByteAt(bytes, offset + 2)) << 16 |
         static_cast<uint32_t>(ByteAt(bytes, offset + 3)) << 24;
}

inline void PutByte(std::span<uint8_t> bytes, size_t offset, uint8_t value) {
  if (offset < bytes.size()) bytes[offset] = value;
}

inline void WriteLe16(std::span<uint8_t> bytes, size_t offset, uint16_t value) {
  PutByte(bytes, offset, static_cast<uint8_t>(value));
  PutByte(bytes, offset + 1, static_cast<uint8_t>(value >> 8));
}

inline void WriteLe32(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) PutByte(bytes, offset + i, static_cast<uint8_t>(value >> (8 * i)));
}

// A text of capacity n at offset: one length byte, then up to n characters.
inline std::string ReadText(std::span<const uint8_t> bytes, size_t offset, size_t capacity) {
  size_t length = std::min<size_t>(ByteAt(bytes, offset), capacity);
  std::string text(length, '\0');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(ByteAt(bytes, offset + 1 + i));
  return text;
}

// Stores text cut to capacity: the length byte and the characters. The bytes after the
// new length keep what they held, as an assignment to a text field always did; they
// carry no meaning.
inline void WriteText(std::span<uint8_t> bytes, size_t offset, size_t capacity,
                      std::string_view text) {
  size_t length = std::min(text.size(), std::min<size_t>(capacity, 255));
  PutByte(bytes, offset, static_cast<uint8_t>(length));
  for (size_t i = 0; i < length; ++i) {
    PutByte(bytes, offset + 1 + i, static_cast<uint8_t>(text[i]));
  }
}

}  // namespace dorvik::record_bytes
