// The network of the engine: starting and stopping the lock drivers that set the network
// state (base/network_state.h: the driver in use, this station's number, the number of
// station sets in a dialog file, and whether the program runs single user).
//
// A lock driver is four operations. The no-network driver (kind 0) gives station number
// 0 and no station sets, and its locks always succeed. The drivers of kinds 1..7 (the
// network kinds, drivers.h) are started by SelectNetwork; a start that fails gives 10310.
//
// The kind requested is the built-in one (DORVIK_NETWORK_KIND at build time, 0 unless
// changed), or DORVIK_NETWORK from the environment (0..7), read once at engine start-up;
// a value that is not a number 0..7 is kept for the program to report
// (RejectedNetworkSetting) and the built-in kind stays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/base/network_state.h"
#include "engine/files/files.h"
#include "platform/platform.h"

namespace dorvik {

uint8_t NetworkKind();

// Resets the network state at start-up: the kind from the engine settings or from
// DORVIK_NETWORK, the no-network driver, station numbers 0, not single user.
void StartNetworkState();
// The value of DORVIK_NETWORK that start-up did not take (not a number 0..7), if any.
const std::optional<std::string>& RejectedNetworkSetting();

// Starts the driver of NetworkKind (set to 0 first when use_network is false); on success
// SingleUser := !use_network. A start that fails gives 10310 and keeps the previous
// driver, station number and SingleUser, while the active kind names the requested kind.
void SelectNetwork(bool use_network);
// Stops the driver (10315 when it refuses; a driver that installed the network
// critical-error handler removes it); then NetworkKind := 0 and SelectNetwork(false).
void LeaveNetwork();

// Sets the kind the next SelectNetwork starts (tests and tools).
void SetNetworkKind(uint8_t kind);

// Installs a started driver with its station number and station count, as a driver's
// start does: for tests that stand in for a network with the platform's byte-range
// locks, and for the drivers of the network kinds.
void InstallLockDriver(const LockDriver& driver, int16_t station_number, int16_t max_stations,
                       uint8_t kind);
// The driver whose locks are the platform's byte-range locks (exclusive, never waiting).
LockDriver PlatformLockDriver();

}  // namespace dorvik
