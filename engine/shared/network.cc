/*
 * Holds the engine's network state across start, switch and stop of a lock driver.
 * StartNetworkState resets the state and takes the requested kind from DORVIK_NETWORK or the
 * engine settings. SelectNetwork then starts the driver of that kind through StartDriver, and
 * LeaveNetwork stops it and falls back to the no-network driver.
 */
#include "engine/shared/network.h"

#include "engine/base/engine_state.h"
#include "engine/base/status.h"
#include "engine/shared/drivers.h"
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

// Starts the driver of kind: true on success. A driver that fails to start changes
// nothing.
bool StartDriver(uint8_t kind) {
  NetworkState& network = Network();
  if (kind == 0) {
    // Kind 0 needs no start step: it installs the no-network driver and sets both station values
    // to 0.
    network.driver = kNoNetworkDriver;
    network.station_number = 0;
    network.max_stations = 0;
    return true;
  }
  std::optional<StartedDriver> started = StartLockDriver(kind);
  // The network state is assigned only after a successful start, so a failed start leaves the
  // running driver and its station numbers as they were.
  if (!started) return false;
  network.driver = started->driver;
  network.station_number = started->station_number;
  network.max_stations = started->max_stations;
  if (started->critical_handler) InstallNetCriticalHandler();
  return true;
}

// DORVIK_NETWORK: the kind 0..7 it names, or nothing (with the value kept as rejected).
std::optional<uint8_t> KindFromEnvironment(NetworkState& network) {
  std::optional<std::string> value = platform::Os().Environment(kNetworkVariable);
  if (!value) return std::nullopt;
  // Only a single character '0'..'7' is accepted. Values such as "03", " 3" or "" are kept as
  // rejected, and the built-in kind is used.
  if (value->size() == 1 && (*value)[0] >= '0' && (*value)[0] <= '7') {
    return static_cast<uint8_t>((*value)[0] - '0');
  }
  network.rejected_setting = *value;
  return std::nullopt;
}

}  // namespace

uint8_t NetworkKind() {
  return Network().network_kind;
}

void StartNetworkState() {
  NetworkState& network = Network();
  // The whole state is reset first, so a rejected value from an earlier start-up is cleared.
  network = NetworkState{};
  network.network_kind = KindFromEnvironment(network).value_or(kEngineSettings.network_kind);
  network.driver = kNoNetworkDriver;
}

const std::optional<std::string>& RejectedNetworkSetting() {
  return Network().rejected_setting;
}

void SelectNetwork(bool use_network) {
  ResetStoreStatus();
  NetworkState& network = Network();
  if (!use_network) network.network_kind = 0;
  // The active kind is set before the start, so it names the requested kind even when the start
  // fails.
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
  // The kind is set to 0 first, so this installs the no-network driver and marks the program
  // single user.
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
  // Both kinds are set, but single_user and the critical-error handler are left as they were.
  network.network_kind = kind;
}

LockDriver PlatformLockDriver() {
  return LockDriver{PlatformLock, PlatformUnlock, AlwaysShareable, AlwaysStop};
}

}  // namespace dorvik
