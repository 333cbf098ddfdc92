#include "engine/shared/network.h"

#include "engine/base/engine_state.h"
#include "engine/base/status.h"
#include "platform/platform.h"

namespace dorvik {
namespace {

bool AlwaysLock(int32_t, int32_t, int) {
  return true;
}
bool AlwaysShareable(const StoreFile&) {
  return true;
}
bool AlwaysStop() {
  return true;
}

constexpr LockDriver kNoNetworkDriver = {AlwaysLock, AlwaysLock, AlwaysShareable, AlwaysStop};

bool PlatformLock(int32_t offset, int32_t length, int handle) {
  return platform::Os().LockRegion(handle, offset, length) == platform::kDosOk;
}
bool PlatformUnlock(int32_t offset, int32_t length, int handle) {
  return platform::Os().UnlockRegion(handle, offset, length) == platform::kDosOk;
}

// Starts the driver of kind: true on success.
bool StartDriver(uint8_t kind) {
  NetworkState& network = Network();
  if (kind == 0) {
    network.driver = kNoNetworkDriver;
    network.station_number = 0;
    network.max_stations = 0;
    return true;
  }
  // The network kinds need services that this platform does not offer yet.
  return false;
}

}  // namespace

NetworkState& Network() {
  return Engine().network;
}

uint8_t NetworkKind() {
  return Network().network_kind;
}

void StartNetworkState() {
  NetworkState& network = Network();
  network = NetworkState{};
  network.network_kind = kEngineSettings.network_kind;
  network.driver = kNoNetworkDriver;
}

void SelectNetwork(bool use_network) {
  ResetStoreStatus();
  NetworkState& network = Network();
  if (!use_network) network.network_kind = 0;
  network.active_kind = network.network_kind;
  if (!StartDriver(network.network_kind)) {
    SetStoreError(kErrSelectNetwork);
    return;
  }
  network.single_user = !use_network;
}

void LeaveNetwork() {
  ResetStoreStatus();
  if (!Network().driver.stop_driver()) {
    SetStoreError(kErrLeaveNetwork);
    return;
  }
  Network().network_kind = 0;
  SelectNetwork(false);
}

void SetNetworkKind(uint8_t kind) {
  Network().network_kind = kind;
}

void InstallLockDriver(const LockDriver& driver, int16_t station_number, int16_t max_stations,
                       uint8_t kind) {
  NetworkState& network = Network();
  network.driver = driver;
  network.station_number = station_number;
  network.max_stations = max_stations;
  network.active_kind = kind;
  network.network_kind = kind;
}

LockDriver PlatformLockDriver() {
  return LockDriver{PlatformLock, PlatformUnlock, AlwaysShareable, AlwaysStop};
}

}  // namespace dorvik
