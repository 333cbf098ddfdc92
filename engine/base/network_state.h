// The network state of the engine, as plain data: the lock driver in use, this
// station's number, the number of station sets in a dialog file, and whether the program
// runs single user. Every floor may ask it (a store opened for shared use is in networked
// shared use unless single user); only the network code (shared/network.h) changes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace dorvik {

struct StoreFile;

struct LockDriver {
  bool (*lock_region)(int32_t offset, int32_t length, int handle);
  bool (*unlock_region)(int32_t offset, int32_t length, int handle);
  bool (*make_shareable)(const StoreFile& file);
  bool (*stop_driver)();
};

struct NetworkState {
  uint8_t network_kind = 0;  // the kind requested (NetworkKind)
  uint8_t active_kind = 0;   // the kind last selected (0: no network)
  bool single_user = false;
  int16_t station_number = 0;
  int16_t max_stations = 0;
  LockDriver driver{};
  // The network critical-error handler, while a driver keeps it installed.
  bool handler_installed = false;
  platform::CriticalErrorHandler previous_handler = nullptr;
  // DORVIK_NETWORK as found at start-up when it was not a number 0..7.
  std::optional<std::string> rejected_setting;
};

inline constexpr const char* kNetworkVariable = "DORVIK_NETWORK";

NetworkState& Network();

// The selected kind is not 0.
inline bool NetworkActive() {
  return Network().active_kind != 0;
}
inline bool SingleUser() {
  return Network().single_user;
}
inline int16_t StationNumber() {
  return Network().station_number;
}
inline int16_t MaxStations() {
  return Network().max_stations;
}

}  // namespace dorvik
