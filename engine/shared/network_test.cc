#include "engine/shared/network.h"

#include <signal.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/files/files.h"
#include "engine/shared/drivers.h"
#include "engine/shared/startup.h"
#include "gtest/gtest.h"
#include "platform/fault_platform.h"
#include "platform/test_support.h"

namespace dorvik {
namespace {

using platform::FaultPlatform;
using testing_support::ChildProcess;
using testing_support::TempDir;

class NetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os_.SetEnvironment(kNetworkVariable, std::nullopt);
    os_.SetEnvironment(kStationVariable, std::nullopt);
    os_.SetEnvironment(kStationRegistryVariable, dir_ / "STATIONS");
    EngineStartup();
  }
  void TearDown() override {
    LeaveNetwork();
    EngineShutdown();
  }
  static std::string Name(const std::string& name) {
    return name + std::string(15 - name.size(), ' ');
  }
  TempDir dir_;
  FaultPlatform os_;
  platform::ScopedOs scoped_{os_};
};

FaultPlatform::NetworkShell Shell(uint8_t connection, uint8_t result, uint16_t max_connections) {
  FaultPlatform::NetworkShell shell;
  shell.connection_number = connection;
  shell.server_info_result = result;
  shell.server_info[50] = static_cast<uint8_t>(max_connections >> 8);  // big-endian
  shell.server_info[51] = static_cast<uint8_t>(max_connections & 0xFF);
  return shell;
}

// Every kind's station number and station count, with the platform's services stood in
// for; station 0 means the start fails (10310). Linux itself has none of the services
// of kinds 1, 4, 5 and 7.
TEST_F(NetworkTest, StationNumbersOfEveryKind) {
  using Setup = std::function<void(FaultPlatform&)>;
  struct Case {
    const char* what;
    uint8_t kind;
    Setup setup;
    int16_t station;
    int16_t max_stations;
    bool handler;
  };
  auto shell = [](FaultPlatform::NetworkShell s) {
    return [s](FaultPlatform& os) { os.SetNetworkShell(s); };
  };
  auto name = [](std::string n) { return [n](FaultPlatform& os) { os.SetMachineName(Name(n)); }; };
  auto station = [](std::optional<std::string> value) {
    return [value](FaultPlatform& os) { os.SetEnvironment(kStationVariable, value); };
  };
  auto query38 = [](bool carry, uint16_t segment, uint16_t word) {
    return [=](FaultPlatform& os) {
      os.SetStationQuery38(FaultPlatform::Query38{carry, segment, word});
    };
  };
  auto query7f = [](uint8_t al) { return [al](FaultPlatform& os) { os.SetStationQuery7F(al); }; };
  Setup nothing = [](FaultPlatform&) {};
  const std::vector<Case> cases = {
      {"shell: connection 7 of a 20-connection server", 1, shell(Shell(7, 0, 20)), 7, 20, false},
      {"shell: server allows 250, at most 50", 1, shell(Shell(7, 0, 250)), 7, 50, false},
      {"shell: server query fails (AL != 0)", 1, shell(Shell(9, 0xFF, 20)), 9, 50, false},
      {"shell: connection 0", 1, shell(Shell(0, 0, 20)), 0, 0, false},
      {"shell: connection 51", 1, shell(Shell(51, 0, 250)), 0, 0, false},
      {"no network shell", 1, nothing, 0, 0, false},
      {"DORVIK_STATION 17", 2, station("17"), 17, 50, true},
      {"DORVIK_STATION 50", 2, station("50"), 50, 50, true},
      {"DORVIK_STATION 0", 2, station("0"), 0, 0, false},
      {"DORVIK_STATION 51", 2, station("51"), 0, 0, false},
      {"DORVIK_STATION -3", 2, station("-3"), 0, 0, false},
      {"DORVIK_STATION x", 2, station("x"), 0, 0, false},
      {"DORVIK_STATION empty", 2, station(""), 0, 0, false},
      {"machine ABC", 3, name("ABC"), 2, 50, true},
      {"machine name all spaces", 3, name(""), 0, 0, false},
      {"machine name of 15 characters", 3, name("ZZZZZZZZZZZZZZZ"), (15 + 15 * 90) % 50 + 1, 50,
       true},
      {"shell: connection 12", 4, shell(Shell(12, 0, 0)), 12, 50, true},
      {"no network shell", 4, nothing, 0, 0, false},
      {"query 38h: word 4", 5, query38(false, 0x1234, 4), 5, 50, false},
      {"query 38h: word 49", 5, query38(false, 0x1234, 49), 50, 50, false},
      {"query 38h: word 50", 5, query38(false, 0x1234, 50), 0, 0, false},
      {"query 38h: word FFFFh", 5, query38(false, 0x1234, 0xFFFF), 0, 0, false},
      {"query 38h: carry set", 5, query38(true, 0x1234, 4), 0, 0, false},
      {"query 38h: ES 0", 5, query38(false, 0, 4), 0, 0, false},
      {"no interrupt 38h", 5, nothing, 0, 0, false},
      {"machine WS07", 6, name("WS07"), 8, 50, true},
      {"machine WS", 6, name("WS"), 0, 0, false},
      {"machine HOST49", 6, name("HOST49"), 50, 50, true},
      {"machine HOST50", 6, name("HOST50"), 0, 0, false},
      {"machine 7A", 6, name("7A"), 0, 0, false},
      {"digits that do not parse", 6, name("N999999999"), 0, 0, false},
      {"query 7Fh: AL 0", 7, query7f(0), 1, 50, true},
      {"query 7Fh: AL 49", 7, query7f(49), 50, 50, true},
      {"query 7Fh: AL 50", 7, query7f(50), 0, 0, false},
      {"no interrupt 7Fh", 7, nothing, 0, 0, false},
      {"kind 8", 8, nothing, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("kind ") + std::to_string(c.kind) + ": " + c.what);
    FaultPlatform os;
    platform::ScopedOs scoped(os);
    os.SetEnvironment(kStationVariable, std::nullopt);
    os.SetEnvironment(kStationRegistryVariable, dir_ / "STATIONS");
    c.setup(os);
    // Start from a single-user station 0 with the no-network driver.
    LeaveNetwork();
    ASSERT_TRUE(StoreOk);
    LockDriver before = Network().driver;
    SetNetworkKind(c.kind);
    SelectNetwork(true);
    EXPECT_EQ(Network().active_kind, c.kind);
    if (c.station == 0) {
      EXPECT_EQ(StoreError, kErrSelectNetwork);
      EXPECT_EQ(StationNumber(), 0);
      EXPECT_EQ(MaxStations(), 0);
      EXPECT_TRUE(SingleUser());
      EXPECT_EQ(Network().driver.lock_region, before.lock_region);
      EXPECT_FALSE(NetCriticalHandlerInstalled());
      continue;
    }
    EXPECT_TRUE(StoreOk) << StoreError;
    EXPECT_EQ(StationNumber(), c.station);
    EXPECT_EQ(MaxStations(), c.max_stations);
    EXPECT_FALSE(SingleUser());
    EXPECT_TRUE(NetworkActive());
    EXPECT_EQ(NetCriticalHandlerInstalled(), c.handler);
    if (c.kind == 1) {
      EXPECT_EQ(os.NetworkErrorModes(), std::vector<uint8_t>{0});
    }
    LeaveNetwork();
    EXPECT_TRUE(StoreOk);
    EXPECT_FALSE(NetCriticalHandlerInstalled());
    EXPECT_EQ(NetworkKind(), 0);
  }
}

// A failed start keeps the running driver, its station number and SingleUser; only the
// active kind names the kind asked for.
TEST_F(NetworkTest, AFailedStartKeepsTheRunningDriver) {
  os_.SetMachineName(Name("WS07"));
  SetNetworkKind(6);
  SelectNetwork(true);
  ASSERT_TRUE(StoreOk);
  LockDriver running = Network().driver;
  SetNetworkKind(8);
  SelectNetwork(true);
  EXPECT_EQ(StoreError, kErrSelectNetwork);
  EXPECT_EQ(Network().active_kind, 8);
  EXPECT_EQ(StationNumber(), 8);
  EXPECT_EQ(MaxStations(), 50);
  EXPECT_FALSE(SingleUser());
  EXPECT_EQ(Network().driver.lock_region, running.lock_region);
  EXPECT_EQ(Network().driver.stop_driver, running.stop_driver);
  EXPECT_TRUE(NetCriticalHandlerInstalled());
}

// Kind 1 locks physical records through the network shell and makes a file shareable
// with the shareable attribute; the byte-range kinds lock through the platform.
TEST_F(NetworkTest, TheShellDriverLocksRecordsAndSetsTheShareableAttribute) {
  os_.SetNetworkShell(Shell(3, 0, 20));
  SetNetworkKind(1);
  SelectNetwork(true);
  ASSERT_TRUE(StoreOk);
  StoreFile file;
  AssignStoreFile(file, dir_ / "A.DIA");
  CreateFile(file);
  CloseFile(file);
  OpenFile(file, true);
  ASSERT_TRUE(StoreOk);
  int attributes_before = os_.Calls(platform::Op::kSetAttributes);
  EXPECT_TRUE(Network().driver.make_shareable(file));
  EXPECT_EQ(os_.Calls(platform::Op::kSetAttributes), attributes_before + 1);
  int locks_before = os_.Calls(platform::Op::kLock);
  EXPECT_TRUE(Network().driver.lock_region(0, 1, file.handle));
  EXPECT_EQ(os_.Calls(platform::Op::kLock), locks_before + 1);
  EXPECT_TRUE(Network().driver.unlock_region(0, 1, file.handle));
  CloseFile(file);
}

// DORVIK_NETWORK is read once at start-up; a value that is not a number 0..7 is kept for
// the program to report and the built-in kind stays.
TEST_F(NetworkTest, NetworkKindFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    uint8_t kind;
    bool rejected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0, false}, {"0", 0, false}, {"3", 3, false}, {"7", 7, false}, {"8", 0, true},
      {"x", 0, true},           {"", 0, true},   {" 3", 0, true}, {"03", 0, true}, {"-1", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EngineShutdown();
    os_.SetEnvironment(kNetworkVariable, c.value);
    EngineStartup();
    EXPECT_EQ(NetworkKind(), c.kind);
    EXPECT_EQ(RejectedNetworkSetting().has_value(), c.rejected);
    if (c.rejected) {
      EXPECT_EQ(*RejectedNetworkSetting(), *c.value);
    }
    EXPECT_FALSE(NetworkActive());  // nothing is selected before SelectNetwork
  }
}

// Under a driver that installs it, the network critical-error handler fails a transfer
// that meets another handle's lock and a drive that is not ready with NetCriticalFlag
// (10140); once the driver stops, both pass on as before (10140 with the DOS error,
// 10110).
TEST_F(NetworkTest, TheNetworkCriticalErrorHandler) {
  StoreFile file;
  AssignStoreFile(file, dir_ / "A.DIA");
  CreateFile(file);
  const unsigned char bytes[4] = {1, 2, 3, 4};
  WriteAt(file, 0, 4, bytes);
  CloseFile(file);
  OpenFile(file, true);
  platform::Handle other = platform::kNoHandle;
  ASSERT_EQ(os_.Open(file.name, platform::ShareMode::kDenyNone, &other), platform::kDosOk);
  ASSERT_EQ(os_.LockRegion(other, 1, 1), platform::kDosOk);
  unsigned char buffer[4];
  auto conflict = [&] {
    LastDosError = 0;
    ReadAt(file, 0, 4, buffer);
    return std::make_pair(StoreError, LastDosError);
  };
  auto not_ready = [&] {
    os_.DriveNotReadyAt(platform::Op::kRead, 1);
    ReadAt(file, 0, 1, buffer);
    return StoreError;
  };
  EXPECT_EQ(conflict(), std::make_pair(int16_t{kErrDos}, uint16_t{33}));
  EXPECT_EQ(not_ready(), kErrDriveNotReady);
  os_.SetMachineName(Name("ABC"));
  SetNetworkKind(3);
  SelectNetwork(true);
  ASSERT_TRUE(NetCriticalHandlerInstalled());
  EXPECT_EQ(conflict(), std::make_pair(int16_t{kErrDos}, uint16_t{0}));
  EXPECT_EQ(not_ready(), kErrDos);
  EXPECT_EQ(NetCriticalFlag, 0);  // consumed by the check
  ReadAt(file, 2, 2, buffer);     // outside the lock
  EXPECT_TRUE(StoreOk);
  LeaveNetwork();
  EXPECT_EQ(conflict(), std::make_pair(int16_t{kErrDos}, uint16_t{33}));
  EXPECT_EQ(not_ready(), kErrDriveNotReady);
  os_.Close(other);
  CloseFile(file);
}

// Kind 2 without DORVIK_STATION: every program of the host claims its own number in the
// station registry; the number of a program that was killed is free again.
TEST_F(NetworkTest, HostStationRegistry) {
  const std::string registry = dir_ / "STATIONS";
  auto station = [&]() -> int {
    ::unsetenv(kStationVariable);
    ::setenv(kStationRegistryVariable, registry.c_str(), 1);
    platform::SetOs(nullptr);  // the real platform, as a program has it
    SetNetworkKind(2);
    SelectNetwork(true);
    if (!StoreOk) return 100 + StoreError % 100;
    SetNetworkKind(2);
    SelectNetwork(true);  // a second start keeps the number the program holds
    return int{StationNumber()};
  };
  std::vector<std::unique_ptr<ChildProcess>> programs;
  for (int i = 0; i < 8; ++i) programs.push_back(std::make_unique<ChildProcess>(station));
  for (auto& program : programs) program->WaitReady();
  // All eight hold their numbers at once: they are 1..8, each once.
  // Each child inherited the pipes of the ones started before it: the last ends first.
  std::set<int> numbers;
  for (auto it = programs.rbegin(); it != programs.rend(); ++it) numbers.insert((*it)->Wait());
  EXPECT_EQ(numbers, (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Killed while holding a number, the number is free for the next program.
  ChildProcess first(station);
  first.WaitReady();
  ChildProcess second(station);
  second.WaitReady();
  ::kill(first.pid(), SIGKILL);
  EXPECT_EQ(first.Wait(), -1);
  ChildProcess third(station);
  third.WaitReady();
  EXPECT_EQ(third.Wait(), 1);
  EXPECT_EQ(second.Wait(), 2);
}

}  // namespace
}  // namespace dorvik
