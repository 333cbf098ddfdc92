// The network state of the engine: which lock driver is active and whether the program
// runs single user. Shared stores are in networked shared use unless single user.
#pragma once

#include <cstdint>

namespace dorvik {

struct NetworkState {
  int16_t station_number = -1;
  int16_t max_stations = 0;
  uint8_t active_kind = 0;  // 0: no network
  bool single_user = false;
};

NetworkState& Network();
// The selected kind is not 0.
inline bool NetworkActive() {
  return Network().active_kind != 0;
}
inline bool SingleUser() {
  return Network().single_user;
}

}  // namespace dorvik
