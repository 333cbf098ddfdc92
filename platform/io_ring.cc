#include "platform/io_ring.h"

#include <linux/io_uring.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dorvik::platform {
namespace {

// Submissions per call: a flush of a large index writes a few hundred pages.
constexpr unsigned kEntries = 256;
// The fewest pieces that go through the ring.
constexpr size_t kRingPieces = 32;

bool ShortOnly(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// Writes count bytes at offset with pwrite, from already bytes on; the rule of
// WriteAllPieces for a short write.
void FinishWithPwrite(int fd, const RingWrite& piece, uint32_t already, uint32_t* done,
                      int* error) {
  const auto* bytes = static_cast<const unsigned char*>(piece.buffer);
  uint32_t written = already;
  *error = 0;
  while (written < piece.count) {
    ssize_t n = ::pwrite(fd, bytes + written, piece.count - written,
                         static_cast<off_t>(piece.offset + written));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!ShortOnly(errno)) *error = errno;
      break;
    }
    if (n == 0) break;
    written += static_cast<uint32_t>(n);
  }
  *done = written;
}

template <typename T>
T* At(void* base, uint32_t offset) {
  return reinterpret_cast<T*>(static_cast<unsigned char*>(base) + offset);
}

// One ring per process: made at the first batch, made anew in a child after fork (the
// parent's ring is not the child's to use).
class Ring {
 public:
  // Writes the pieces through the ring; false when there is no ring to use (nothing was
  // written then).
  bool Write(int fd, const RingWrite* pieces, size_t n, uint32_t* done, int* error) {
    if (!Ready()) return false;
    size_t next = 0;
    while (next < n) {
      const auto batch = static_cast<unsigned>(std::min<size_t>(n - next, entries_));
      unsigned tail = *sq_tail_;
      for (unsigned i = 0; i < batch; ++i) {
        const RingWrite& piece = pieces[next + i];
        unsigned slot = tail & *sq_mask_;
        io_uring_sqe& sqe = sqes_[slot];
        std::memset(&sqe, 0, sizeof sqe);
        sqe.opcode = IORING_OP_WRITE;
        sqe.fd = fd;
        sqe.off = static_cast<uint64_t>(piece.offset);
        sqe.addr = reinterpret_cast<uint64_t>(piece.buffer);
        sqe.len = piece.count;
        sqe.user_data = next + i;
        sq_array_[slot] = slot;
        ++tail;
      }
      __atomic_store_n(sq_tail_, tail, __ATOMIC_RELEASE);
      unsigned submitted = 0;
      unsigned reaped = 0;
      while (reaped < batch) {
        // Buffered writes mostly complete during the submission; the wait for the rest
        // asks only for what is in flight.
        bool submitting = submitted < batch;
        int entered = submitting ? Enter(batch - submitted, 0) : Enter(0, submitted - reaped);
        if (entered < 0) {
          if (errno == EINTR || errno == EAGAIN || errno == EBUSY) continue;
          // The ring failed as a whole: what it did not take is written the plain way.
          Abandon();
          Salvage(fd, pieces, n, next, done, error);
          return true;
        }
        if (submitting) submitted += static_cast<unsigned>(entered);
        reaped += Reap(fd, pieces, done, error);
      }
      next += batch;
    }
    return true;
  }

 private:
  bool Ready() {
    if (!checked_) {
      checked_ = true;
      failed_ = !Open();
    }
    return !failed_;
  }

 public:
  // In a child after fork: the parent's ring is not the child's to use (its memory is
  // shared with the parent); the child makes its own when it needs one.
  void ForgetAfterFork() {
    fd_ = -1;
    checked_ = false;
    failed_ = false;
  }

 private:
  bool Open() {
    io_uring_params params;
    std::memset(&params, 0, sizeof params);
    int fd = static_cast<int>(::syscall(__NR_io_uring_setup, kEntries, &params));
    if (fd < 0) return false;
    size_t sq_size = params.sq_off.array + params.sq_entries * sizeof(unsigned);
    size_t cq_size = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    bool single = (params.features & IORING_FEAT_SINGLE_MMAP) != 0;
    if (single) sq_size = cq_size = std::max(sq_size, cq_size);
    void* sq = ::mmap(nullptr, sq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd,
                      IORING_OFF_SQ_RING);
    void* cq = single ? sq
                      : ::mmap(nullptr, cq_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                               fd, IORING_OFF_CQ_RING);
    void* sqes = ::mmap(nullptr, params.sq_entries * sizeof(io_uring_sqe), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
    if (sq == MAP_FAILED || cq == MAP_FAILED || sqes == MAP_FAILED) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    entries_ = params.sq_entries;
    sq_tail_ = At<unsigned>(sq, params.sq_off.tail);
    sq_mask_ = At<unsigned>(sq, params.sq_off.ring_mask);
    sq_array_ = At<unsigned>(sq, params.sq_off.array);
    sqes_ = static_cast<io_uring_sqe*>(sqes);
    cq_head_ = At<unsigned>(cq, params.cq_off.head);
    cq_tail_ = At<unsigned>(cq, params.cq_off.tail);
    cq_mask_ = At<unsigned>(cq, params.cq_off.ring_mask);
    cqes_ = At<io_uring_cqe>(cq, params.cq_off.cqes);
    return true;
  }

  int Enter(unsigned submit, unsigned complete) {
    return static_cast<int>(
        ::syscall(__NR_io_uring_enter, fd_, submit, complete, IORING_ENTER_GETEVENTS, nullptr, 0));
  }

  // Takes every completion there is; returns how many.
  unsigned Reap(int fd, const RingWrite* pieces, uint32_t* done, int* error) {
    unsigned head = *cq_head_;
    unsigned tail = __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE);
    unsigned count = 0;
    for (; head != tail; ++head, ++count) {
      const io_uring_cqe& cqe = cqes_[head & *cq_mask_];
      auto i = static_cast<size_t>(cqe.user_data);
      int res = cqe.res;
      if (res >= 0 && static_cast<uint32_t>(res) == pieces[i].count) {
        done[i] = pieces[i].count;
        error[i] = 0;
      } else if (res >= 0) {
        FinishWithPwrite(fd, pieces[i], static_cast<uint32_t>(res), &done[i], &error[i]);
      } else if (ShortOnly(-res)) {
        done[i] = 0;
        error[i] = 0;
      } else if (res == -EINVAL || res == -EOPNOTSUPP || res == -EINTR || res == -EAGAIN) {
        // A kernel whose ring cannot write, or a write to try again: the plain way.
        FinishWithPwrite(fd, pieces[i], 0, &done[i], &error[i]);
      } else {
        done[i] = 0;
        error[i] = -res;
      }
    }
    __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
    return count;
  }

  // After a failed enter: the pieces of this batch and those after it are written with
  // pwrite (one that the ring wrote as well gets the same bytes again).
  static void Salvage(int fd, const RingWrite* pieces, size_t n, size_t next, uint32_t* done,
                      int* error) {
    for (size_t i = next; i < n; ++i) FinishWithPwrite(fd, pieces[i], 0, &done[i], &error[i]);
  }

  void Abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    failed_ = true;
  }

  int fd_ = -1;
  bool checked_ = false;
  bool failed_ = false;
  unsigned entries_ = 0;
  unsigned* sq_tail_ = nullptr;
  unsigned* sq_mask_ = nullptr;
  unsigned* sq_array_ = nullptr;
  io_uring_sqe* sqes_ = nullptr;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned* cq_mask_ = nullptr;
  io_uring_cqe* cqes_ = nullptr;
};

Ring& TheRing() {
  static auto* ring = [] {
    auto* made = new Ring;  // never destroyed: exit procedures may still write
    ::pthread_atfork(nullptr, nullptr, [] { TheRing().ForgetAfterFork(); });
    return made;
  }();
  return *ring;
}

}  // namespace

void WriteAllPieces(int fd, const RingWrite* pieces, size_t n, uint32_t* done, int* error) {
  // A few pieces cost less one by one: the ring hands buffered writes to the kernel's
  // workers, and a handover costs about as much as thirty plain writes.
  if (n >= kRingPieces && TheRing().Write(fd, pieces, n, done, error)) return;
  for (size_t i = 0; i < n; ++i) FinishWithPwrite(fd, pieces[i], 0, &done[i], error + i);
}

}  // namespace dorvik::platform
