/*
 * Starts the lock drivers of network kinds 1..7 and works out each one's station number.
 * StartLockDriver picks a station number per kind through FindStation, checks it is within
 * 1..kMostStations, then chooses one of three driver tables, each built from the lock, shareable
 * and stop functions here. For kind 1 it also takes the station-set count from the file server's
 * reply. The network critical-error handler keeps its previous handler in the shared NetworkState,
 * so removing it puts the previous one back.
 */
#include "engine/shared/drivers.h"

#include "engine/base/engine_state.h"
#include "engine/base/status.h"
#include "engine/files/files.h"
#include "platform/platform.h"

namespace dorvik {
namespace {

using platform::Os;

// --- Lock services.

bool ByteRangeLock(int32_t offset, int32_t length, int handle) {
  return Os().LockRegion(handle, offset, length) == platform::kDosOk;
}
bool ByteRangeUnlock(int32_t offset, int32_t length, int handle) {
  return Os().UnlockRegion(handle, offset, length) == platform::kDosOk;
}
// The result byte starts at 0xFF, so the lock counts as taken only when the call succeeds and also
// reports 0.
bool PhysicalRecordLock(int32_t offset, int32_t length, int handle) {
  uint8_t result = 0xFF;
  return Os().LockPhysicalRecord(handle, offset, length, &result) && result == 0;
}
bool PhysicalRecordClear(int32_t offset, int32_t length, int handle) {
  uint8_t result = 0xFF;
  return Os().ClearPhysicalRecord(handle, offset, length, &result) && result == 0;
}
// Byte-range drivers need no extra step to share a file, so this always reports success.
bool AlreadyShareable(const StoreFile&) {
  return true;
}
// The network shell shares a file that carries the shareable attribute.
bool SetShareableAttribute(const StoreFile& file) {
  return Os().SetAttributes(file.name, kEngineSettings.shareable_attribute) == platform::kDosOk;
}
bool StopPlainly() {
  return true;
}
// Stop function of the byte-range drivers that were started with the handler flag: stopping them
// takes the critical-error handler down again.
bool StopAndRemoveHandler() {
  RemoveNetCriticalHandler();
  return true;
}

// Kind 1 uses physical-record locks and the shareable attribute, and stops without touching the
// handler. Kind 5 uses byte-range locks and has no handler to remove.
constexpr LockDriver kShellDriver = {PhysicalRecordLock, PhysicalRecordClear, SetShareableAttribute,
                                     StopPlainly};
constexpr LockDriver kByteRangeDriver = {ByteRangeLock, ByteRangeUnlock, AlreadyShareable,
                                         StopAndRemoveHandler};
constexpr LockDriver kByteRangeDriverNoHandler = {ByteRangeLock, ByteRangeUnlock, AlreadyShareable,
                                                  StopPlainly};

// A whole decimal number 0..32767 (a station number's range), or -1.
int32_t ParseNumber(const std::string& text) {
  // More than five characters can never fit the range, so this is rejected before any digits are
  // read. That also keeps the sum well within int32_t.
  if (text.empty() || text.size() > 5) return -1;
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  // For example, "32768" parses to 32768 and gives -1. An empty string gives -1 and not 0.
  return value <= 32767 ? value : -1;
}

std::string WithoutTrailingSpaces(std::string name) {
  size_t end = name.find_last_not_of(' ');
  name.resize(end == std::string::npos ? 0 : end + 1);
  return name;
}

// Kind 2: DORVIK_STATION when set (0 when it is not a number 1..50), otherwise the
// number this program holds in the host's station registry.
int32_t SuppliedStation() {
  std::optional<std::string> given = Os().Environment(kStationVariable);
  // Any value from 1 up to 32767 comes back as it is. StartLockDriver is what rejects values above
  // kMostStations, so "51" fails the start there.
  if (given) return ParseNumber(*given) > 0 ? ParseNumber(*given) : 0;
  std::optional<std::string> registry = Os().Environment(kStationRegistryVariable);
  std::string path = registry && !registry->empty() ? *registry : kDefaultStationRegistry;
  // Without the variable, the number comes from the registry file named by the second variable. An
  // unset or empty value falls back to the default path.
  return Os().ClaimStationNumber(path, 1, kMostStations);
}

// The station number of kinds 1 and 4: the network shell's connection number.
int32_t ConnectionNumber() {
  uint8_t number = 0;
  return Os().ConnectionNumber(&number) ? number : 0;
}

// Kind 1's station sets: the file server's reply holds the most connections it allows.
std::optional<int16_t> ServerStations() {
  uint8_t reply[128] = {};
  uint8_t result = 0xFF;
  if (!Os().FileServerInfo(reply, &result)) return std::nullopt;
  // A nonzero result means the server query failed, which gives kMostStations. Otherwise bytes 50
  // and 51 form a big-endian count: 0x00, 0xFA gives 250, which is then capped to 50.
  int32_t stations = result != 0 ? kMostStations : (int32_t{reply[50]} << 8 | reply[51]);
  return static_cast<int16_t>(stations < kMostStations ? stations : kMostStations);
}

int32_t FindStation(uint8_t kind) {
  switch (kind) {
    case 1:
    case 4:
      return ConnectionNumber();
    case 2:
      return SuppliedStation();
    case 3:
      return StationFromNameSum(Os().MachineName());
    case 5: {
      bool carry = true;
      uint16_t segment = 0;
      uint16_t word = 0;
      // The query fails when the call is absent, the carry is set, or the returned segment is 0.
      // In any of these cases the result is 0, so the start fails.
      if (!Os().StationQuery38(&carry, &segment, &word) || carry || segment == 0) return 0;
      return int32_t{word} + 1;
    }
    case 6:
      return StationFromNameDigits(Os().MachineName());
    case 7: {
      uint8_t result = 0;
      if (!Os().StationQuery7F(&result)) return 0;
      return int32_t{result} + 1;
    }
    default:
      return 0;
  }
}

}  // namespace

int32_t StationFromNameSum(const std::string& machine_name) {
  std::string name = WithoutTrailingSpaces(machine_name);
  if (name.empty()) return 0;
  // The length is part of the sum. For "ABC": 3 + 65 + 66 + 67 = 201, then 201 % 50 = 1, plus 1
  // gives station 2.
  int32_t sum = static_cast<int32_t>(name.size());
  for (unsigned char c : name) sum += c;
  return sum % kMostStations + 1;
}

int32_t StationFromNameDigits(const std::string& machine_name) {
  std::string name = WithoutTrailingSpaces(machine_name);
  size_t first = name.size();
  while (first > 0 && name[first - 1] >= '0' && name[first - 1] <= '9') --first;
  // A name with no trailing digits gives an empty string and so 0. More than five digits, as in
  // "N999999999", also gives 0. "HOST50" gives 51, which StartLockDriver rejects.
  int32_t number = ParseNumber(name.substr(first));
  return number < 0 ? 0 : number + 1;
}

std::optional<StartedDriver> StartLockDriver(uint8_t kind) {
  if (kind == 0 || kind > 7) return std::nullopt;
  int32_t station = FindStation(kind);
  // The station is checked before any kind-specific step, so a bad number never reaches the server
  // query or the error-mode call.
  if (station <= 0 || station > kMostStations) return std::nullopt;
  StartedDriver started;
  started.station_number = static_cast<int16_t>(station);
  started.max_stations = kMostStations;
  switch (kind) {
    case 1: {
      std::optional<int16_t> stations = ServerStations();
      if (!stations || !Os().SetNetworkErrorMode(0)) return std::nullopt;
      started.max_stations = *stations;
      started.driver = kShellDriver;
      break;
    }
    case 5:
      started.driver = kByteRangeDriverNoHandler;
      break;
    default:
      started.driver = kByteRangeDriver;
      // This only records that the handler is wanted. Installing it is left to the caller.
      started.critical_handler = true;
      break;
  }
  return started;
}

namespace {

bool NetCriticalHandler(const platform::CriticalError& error) {
  if (error.device_error == platform::kDeviceDriveNotReady ||
      error.error_class == platform::kClassTemporary) {
    // The handler sets the flag and returns true, which makes the failing call fail instead of
    // going on to the previous handler.
    NetCriticalFlag = 1;
    return true;
  }
  platform::CriticalErrorHandler previous = Network().previous_handler;
  // When no previous handler was saved, the error is not handled here.
  return previous != nullptr && previous(error);
}

}  // namespace

void InstallNetCriticalHandler() {
  NetworkState& network = Network();
  // A second install returns early, so the saved previous handler is never overwritten with this
  // handler.
  if (network.handler_installed) return;
  network.previous_handler = platform::SetCriticalErrorHandler(NetCriticalHandler);
  network.handler_installed = true;
}

void RemoveNetCriticalHandler() {
  NetworkState& network = Network();
  if (!network.handler_installed) return;
  platform::SetCriticalErrorHandler(network.previous_handler);
  network.previous_handler = nullptr;
  network.handler_installed = false;
}

bool NetCriticalHandlerInstalled() {
  return Network().handler_installed;
}

}  // namespace dorvik
