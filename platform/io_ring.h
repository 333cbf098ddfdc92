// Many positioned writes to one file in one system call: a submission ring of the Linux
// kernel (io_uring), set up through its system calls directly, so that the platform needs
// no library for it. The engine writes the changed pages of an index back this way at a
// flush: hundreds of small writes at scattered offsets cost one call instead of one each.
//
// Where the kernel offers no ring (too old, or switched off), or the ring fails, the
// writes are made one by one with pwrite; the results are the same either way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dorvik::platform {

struct RingWrite {
  int64_t offset;
  const void* buffer;
  uint32_t count;
};

// Writes every piece to fd. done[i] is the bytes piece i wrote (short only on a full
// disk, a quota or a file-size limit: ENOSPC, EDQUOT, EFBIG, which end a piece without
// an error); error[i] is 0 or the errno that failed it. Pieces are written in any order.
void WriteAllPieces(int fd, const RingWrite* pieces, size_t n, uint32_t* done, int* error);

}  // namespace dorvik::platform
