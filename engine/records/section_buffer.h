// The one section buffer of the program: every operation on variable-length records
// builds and reads its sections in it, for every store. Its size must cover the section
// length of each store used with those operations; they refuse a store whose sections
// do not fit (10411) rather than write past the buffer.
#pragma once

#include <cstdint>

namespace dorvik {

struct SectionBufferState {
  unsigned char* buffer = nullptr;
  uint16_t size = 0;  // 0: no buffer
};

extern SectionBufferState SectionBuffer;

// Allocates a buffer of size bytes, booked on the heap; false (nothing changed) when the
// heap cannot give it. A buffer already held is released first.
bool AllocSectionBuffer(uint16_t size);
// Releases the buffer, if any; the size becomes 0.
void FreeSectionBuffer();

}  // namespace dorvik
