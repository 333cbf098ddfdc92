#include "engine/base/engine_state.h"

#include "engine/base/callbacks.h"
#include "engine/base/status.h"

namespace dorvik {

// --- Status registers.
bool StoreOk = true;
int16_t StoreError = 0;
uint16_t LastDosError = 0;
uint8_t LastDosFunction = 0;
uint8_t DriveNotReadyFlag = 0;
bool FileLimitReached = false;
int16_t RolledBackError = 0;
uint16_t RolledBackDosError = 0;
uint8_t NetCriticalFlag = 0;

// --- Procedure variables set by the program.
RebuildProgressProc RebuildProgress = nullptr;

// --- Settings: initialised data, which a build may change. The network kind comes from
// the build setting DORVIK_NETWORK_KIND (0 unless changed).
#ifndef DORVIK_NETWORK_KIND
#define DORVIK_NETWORK_KIND 0
#endif
const EngineSettings kEngineSettings = {
    /*fill_byte=*/0,
    /*lock_retry_count=*/20,
    /*lock_retry_delay=*/0,
    /*network_kind=*/DORVIK_NETWORK_KIND,
    /*shareable_attribute=*/0x0080,
    /*initial_key_resume=*/false,
    /*commit_on_dirty=*/false,
};

EngineState& Engine() {
  static auto* state = new EngineState;
  return *state;
}

NetworkState& Network() {
  return Engine().network;
}

}  // namespace dorvik
