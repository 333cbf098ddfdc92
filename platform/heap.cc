/*
 * Keeps a process-wide account of free heap bytes that HeapTake debits and HeapGive credits; an
 * optional cap limits the largest block.
 */
#include "platform/heap.h"

#include <algorithm>

#ifndef DORVIK_MEMORY_FIGURE
#define DORVIK_MEMORY_FIGURE 67108864
#endif

namespace dorvik::platform {
namespace {
int64_t free_bytes = DORVIK_MEMORY_FIGURE;
// -1 means no cap.
int64_t largest_cap = -1;
}  // namespace

int64_t HeapFree() {
  return free_bytes;
}

int64_t HeapLargestBlock() {
  return largest_cap < 0 ? free_bytes : std::min(free_bytes, largest_cap);
}

bool HeapTake(int64_t bytes) {
  // A refused request leaves the account unchanged.
  if (bytes < 0 || bytes > HeapLargestBlock()) return false;
  free_bytes -= bytes;
  return true;
}

void HeapGive(int64_t bytes) {
  if (bytes > 0) free_bytes += bytes;
}

int64_t SetHeapFigure(int64_t bytes) {
  int64_t previous = free_bytes;
  free_bytes = bytes;
  return previous;
}

void SetHeapLargestBlockCap(int64_t bytes) {
  largest_cap = bytes;
}

}  // namespace dorvik::platform
