// The lock drivers of the network kinds 1..7: how each finds this station's number and
// the number of station sets, which lock service it uses, how it makes a file shareable,
// and whether it installs the network critical-error handler.
//
//   kind  station number                          station sets  locks              handler
//   1     the network shell's connection number   server reply  physical records   no
//   2     DORVIK_STATION, else the host registry  50            byte-range         yes
//   3     machine name: (length + codes) % 50 + 1 50            byte-range         yes
//   4     the network shell's connection number   50            byte-range         yes
//   5     interrupt 38h station query: word + 1   50            byte-range         no
//   6     machine name: trailing digits + 1       50            byte-range         yes
//   7     interrupt 7Fh station query: AL + 1     50            byte-range         yes
//
// A start fails when the station number is 0 or above 50, or when a service the kind
// needs is not present on this platform (Linux has no network shell and no interrupt 38h
// or 7Fh interface: kinds 1, 4, 5 and 7 do not start there).
//
// Kind 2 on Linux: every program run is a station. Its number is DORVIK_STATION (1..50)
// when that is set, otherwise the lowest number that no other program of this host holds
// in the station registry (DORVIK_STATION_REGISTRY, or /tmp/dorvik-stations): the claim
// lasts as long as the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/base/network_state.h"

namespace dorvik {

inline constexpr const char* kStationVariable = "DORVIK_STATION";
inline constexpr const char* kStationRegistryVariable = "DORVIK_STATION_REGISTRY";
inline constexpr const char* kDefaultStationRegistry = "/tmp/dorvik-stations";
inline constexpr int16_t kMostStations = 50;

struct StartedDriver {
  LockDriver driver{};
  int16_t station_number = 0;
  int16_t max_stations = 0;
  bool critical_handler = false;  // the driver installs the network critical-error handler
};

// Starts the driver of kind: the result, or nothing when it does not start (kind above 7,
// a service that is not present, a station number of 0 or above 50).
std::optional<StartedDriver> StartLockDriver(uint8_t kind);

// Station numbers from a machine name as the platform gives it (15 characters, padded
// with spaces); 0 when the name gives none. Kind 3: (length + sum of the codes of the
// name without its trailing spaces) mod 50 + 1. Kind 6: the name's trailing decimal
// digits as a number, + 1.
int32_t StationFromNameSum(const std::string& machine_name);
int32_t StationFromNameDigits(const std::string& machine_name);

// The network critical-error handler: a drive that is not ready or a temporary conflict
// (a lock or sharing violation) sets NetCriticalFlag and fails the call; anything else
// goes to the handler that was there before. Installing twice installs once.
void InstallNetCriticalHandler();
void RemoveNetCriticalHandler();
bool NetCriticalHandlerInstalled();

}  // namespace dorvik
