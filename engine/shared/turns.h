// Turns at the write lock of a shared store.
//
// The write lock is taken without waiting: a station that is refused tries again after a
// pause. A station that unlocks and locks again at once would then keep the lock from
// the others, which find it free only in the moment between its two cycles. So a
// station whose write lock is refused says that it waits, by an exclusive lock on its own
// turn byte, and keeps that byte until it gets the write lock. A station that wants the
// write lock without having waited first, and has had it kTurnLocks times in a row,
// looks whether another station waits; while one does, it steps back (its lock is
// refused as if held) for a few tries, and the waiting one takes the lock in the
// meantime. A turn of several locks spreads the cost of a change of hands (a pause, and
// the pages the others changed read again) over several changes.
//
// The turn bytes are bytes kTurnBytes + station number of the store's data file, past
// every position the engine reads, writes or cuts (positions are 32-bit): no transfer of
// any station ever meets them. They are taken with the platform's byte-range locks, so a
// station that ends, however it ends, stops waiting.
#pragma once

#include <cstdint>

namespace dorvik {

inline constexpr int64_t kTurnBytes = int64_t{1} << 32;
// Write locks in a row that a station may take while another waits.
inline constexpr int kTurnLocks = 8;
// Tries a station steps back for, at most, before it takes its chance at the lock: with
// the callers' pauses growing from a millisecond, long enough for a waiting station to
// try again, short enough that a waiting station that stopped (SIGSTOP) costs the others
// only a pause per lock.
inline constexpr int kMostStepBacks = 8;

// Tries of an open refused the gate, one a millisecond, while it waits for its turn:
// longer than the others step back.
inline constexpr int kOpenGateTries = 24;

// Locks this station's turn byte of the data file open as handle; true when it is held.
bool SayWaiting(int handle, int16_t station);
void StopWaiting(int handle, int16_t station);
// True when another station of 1..stations holds its turn byte of the data file.
bool OthersWaiting(int handle, int16_t station, int16_t stations);

}  // namespace dorvik
