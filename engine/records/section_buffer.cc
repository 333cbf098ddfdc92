#include "engine/records/section_buffer.h"

#include <new>

#include "platform/heap.h"

namespace dorvik {

// Plain data, never destroyed: the exit chain may still use it after static destruction
// has begun.
SectionBufferState SectionBuffer;

bool AllocSectionBuffer(uint16_t size) {
  if (platform::HeapLargestBlock() < size) return false;
  auto* block = new (std::nothrow) unsigned char[size == 0 ? 1 : size]();
  if (block == nullptr || !platform::HeapTake(size)) {
    delete[] block;
    return false;
  }
  FreeSectionBuffer();
  SectionBuffer.buffer = block;
  SectionBuffer.size = size;
  return true;
}

void FreeSectionBuffer() {
  if (SectionBuffer.buffer != nullptr) {
    delete[] SectionBuffer.buffer;
    platform::HeapGive(SectionBuffer.size);
  }
  SectionBuffer.buffer = nullptr;
  SectionBuffer.size = 0;
}

}  // namespace dorvik
