// Byte helpers for record layouts: little-endian numbers and length-prefixed texts at
// fixed offsets of a record buffer. The byte order is the platform layer's
// (platform/bytes.h); what these add is the bounds rule below.
//
// Every reader tolerates a buffer that is shorter than the layout expects (a damaged or
// truncated record): bytes past the end of the buffer read as 0, and a text whose length
// byte claims more than its capacity is read as its capacity. Writers never write past
// the end of the buffer.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/bytes.h"

namespace dorvik::record_bytes {

inline uint8_t ByteAt(std::span<const uint8_t> bytes, size_t offset) {
  return offset < bytes.size() ? bytes[offset] : uint8_t{0};
}

inline void PutByte(std::span<uint8_t> bytes, size_t offset, uint8_t value) {
  if (offset < bytes.size()) bytes[offset] = value;
}

// The n bytes at offset; those past the end of the buffer read as 0.
template <size_t N>
std::array<uint8_t, N> BytesAt(std::span<const uint8_t> bytes, size_t offset) {
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = ByteAt(bytes, offset + i);
  return out;
}

// Stores the n bytes at offset, as far as the buffer reaches.
template <size_t N>
void PutBytes(std::span<uint8_t> bytes, size_t offset, const std::array<uint8_t, N>& in) {
  for (size_t i = 0; i < N; ++i) PutByte(bytes, offset + i, in[i]);
}

inline uint16_t ReadLe16(std::span<const uint8_t> bytes, size_t offset) {
  return platform::GetUint16(BytesAt<2>(bytes, offset).data());
}

inline uint32_t ReadLe32(std::span<const uint8_t> bytes, size_t offset) {
  return platform::GetUint32(BytesAt<4>(bytes, offset).data());
}

inline void WriteLe16(std::span<uint8_t> bytes, size_t offset, uint16_t value) {
  std::array<uint8_t, 2> le;
  platform::PutUint16(le.data(), value);
  PutBytes(bytes, offset, le);
}

inline void WriteLe32(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
  std::array<uint8_t, 4> le;
  platform::PutUint32(le.data(), value);
  PutBytes(bytes, offset, le);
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
