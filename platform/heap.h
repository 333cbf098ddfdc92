// The program's heap as DOS programs saw it: a free amount and a largest free block.
//
// Linux has no meaningful free-heap figure, so the suite keeps an account: it starts at
// the memory figure (a build setting, 64 MiB unless changed) and the engine books every
// allocation whose size the DOS program tested against the heap. Tests set any figure.
#pragma once

#include <cstdint>

namespace dorvik::platform {

int64_t HeapFree();          // total free heap (MemAvail)
int64_t HeapLargestBlock();  // largest free block (MaxAvail)
// Books an allocation of bytes; false (nothing booked) when the heap cannot hold it.
bool HeapTake(int64_t bytes);
void HeapGive(int64_t bytes);
// Sets the free heap (and largest block) to bytes, for tests; returns the previous figure.
int64_t SetHeapFigure(int64_t bytes);
// Caps the largest free block below the free total (a fragmented heap); -1 removes the cap.
void SetHeapLargestBlockCap(int64_t bytes);

}  // namespace dorvik::platform
