/*
 * Keeps the engine's status registers. ResetStoreStatus clears the status and both critical flags
 * when an operation starts, and SetStoreError records a failure. CheckCriticalError turns flags
 * left by the critical-error handler into an error number. ErrorClassOf sorts a number into a
 * retry class by testing ranges in a fixed order.
 */
#include "engine/base/status.h"

#include "platform/platform.h"

namespace dorvik {

void ResetStoreStatus() {
  StoreOk = true;
  StoreError = 0;
  NetCriticalFlag = 0;
  DriveNotReadyFlag = 0;
}

void SetStoreError(int16_t number) {
  StoreOk = false;
  StoreError = number;
}

namespace {

struct Range {
  int16_t low;
  int16_t high;
};

// Both bounds are inclusive, so a single number is written as a range with equal ends, such as
// {9900, 9900}. The first range that matches returns true.
bool InRanges(int16_t number, std::initializer_list<Range> ranges) {
  for (const Range& range : ranges) {
    if (number >= range.low && number <= range.high) return true;
  }
  return false;
}

}  // namespace

int16_t ErrorClassOf(int16_t number) {
  // The tests are made in this order; the first that matches decides (so 10110 is
  // class 2 although it lies in the class-4 range 10010..10199).
  if (number == 0) return 0;
  if (InRanges(number,
               {{9900, 9900}, {9903, 9903}, {10200, 10299}, {10410, 10410}, {10413, 10413}})) {
    return 1;
  }
  if (InRanges(number, {{10110, 10110},
                        {10330, 10330},
                        {10332, 10332},
                        {10335, 10335},
                        {10355, 10355},
                        {10359, 10374},
                        {10380, 10389},
                        {10397, 10397}})) {
    return 2;
  }
  // This covers 10001..10009, which takes in the save-mode rollback numbers 10001..10004.
  if (InRanges(number, {{10001, 10009}})) return 3;
  if (InRanges(number, {{9901, 9902},
                        {9904, 9910},
                        {10000, 10000},
                        {10010, 10199},
                        {10300, 10310},
                        {10315, 10315},
                        {10320, 10322},
                        {10340, 10342},
                        {10345, 10345},
                        {10356, 10357},
                        {10375, 10379},
                        {10390, 10390},
                        {10393, 10393},
                        {10396, 10396},
                        {10398, 10398},
                        {10411, 10412},
                        {10420, 10420},
                        {10425, 10425},
                        {10430, 10430}})) {
    return 4;
  }
  // Any number that no range matches gets class 99, negative numbers included (for example -1 and
  // 8000).
  return 99;
}

int16_t StoreErrorClass() {
  return ErrorClassOf(StoreError);
}

bool CheckCriticalError() {
  // Drive not ready is tested first and clears the network flag as well. When both flags are
  // pending, one call reports 10110 and the network error is not reported.
  if (DriveNotReadyFlag != 0) {
    DriveNotReadyFlag = 0;
    NetCriticalFlag = 0;
    SetStoreError(kErrDriveNotReady);
    return true;
  }
  if (NetCriticalFlag != 0) {
    NetCriticalFlag = 0;
    SetStoreError(kErrDos);
    return true;
  }
  return false;
}

int32_t MinPagePoolMemory() {
  // This is 8 * 2456: eight buffers at 2456 bytes of heap each.
  return 19648;
}

}  // namespace dorvik
