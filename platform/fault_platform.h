// A platform for tests: forwards to another platform (the POSIX one by default) and can
// fail any call of a kind with a chosen DOS error, cut writes short (disk full), report a
// drive that is not ready, end the process at a chosen call, and forget every write
// since each file's last forced write (a crash of the machine). It also stands in for
// the clock, the console and the process environment.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace dorvik::platform {

enum class Op {
  kCreate,
  kOpen,
  kClose,
  kDuplicate,
  kDelete,
  kRename,
  kGetAttributes,
  kSetAttributes,
  kSeek,
  kRead,
  kWrite,
  kForce,
  kLock,
  kUnlock,
  kCount
};

class FaultPlatform final : public Platform {
 public:
  explicit FaultPlatform(Platform& inner = PosixOs());
  ~FaultPlatform() override;

  // Fails the nth call of op from now (1 = the next one) with code; the call is not made.
  void FailNth(Op op, int n, uint16_t code);
  // Fails every call of op from now on with code.
  void FailAll(Op op, uint16_t code);
  // The nth call of op from now finds the drive not ready (raises the critical error).
  void DriveNotReadyAt(Op op, int n);
  // The nth call of op from now ends the process at once with exit code, as a crash.
  void ExitAt(Op op, int n, int code);
  // The nth call of op from now sends the process signal (SIGKILL: killed mid-call).
  void SignalAt(Op op, int n, int signal);
  // The same as a crash of the machine: every write since its file's last forced write
  // is forgotten (RecordForCrash must be on), then the process ends.
  void CrashAt(Op op, int n, int code);
  // After bytes more bytes, writes are cut short as on a full disk; -1: no limit.
  void SetDiskSpace(int64_t bytes);
  // A full disk as a file system has it: only bytes that make a file longer use room, so
  // that once bytes more such bytes were written a write past a file's end is cut short,
  // while one within a file still succeeds; -1: no limit.
  void SetRoomToGrow(int64_t bytes) { room_to_grow_ = bytes; }
  void ClearFaults();

  int Calls(Op op) const { return calls_[static_cast<size_t>(op)]; }
  // The counts asked of every read and write made, in order.
  const std::vector<uint32_t>& ReadSizes() const { return read_sizes_; }
  const std::vector<uint32_t>& WriteSizes() const { return write_sizes_; }
  void ResetCounts();
  // While on, every write and force is logged with the path of its file (and, for a
  // write, its position and bytes), in order.
  struct FileCall {
    Op op;
    std::string path;
    int64_t position;
    std::string bytes;
  };
  void LogFileCalls(bool on) { logging_ = on; }
  const std::vector<FileCall>& FileCalls() const { return file_calls_; }

  // Crash simulation: while recording, every write keeps the bytes it replaces until the
  // file is forced to disk; ForgetUnforcedWrites puts them back (newest first).
  void RecordForCrash(bool on) { recording_ = on; }
  void ForgetUnforcedWrites();

  // Stand-ins. Unset ones forward to the inner platform.
  void SetNow(std::optional<DateTime> now) { now_ = now; }
  void CaptureConsole(bool on) { capture_ = on; }
  // Console writes fail while on: as on a full disk, or as on a pipe whose reader went
  // away when reader_gone.
  void FailConsole(bool on, bool reader_gone = false) {
    console_fails_ = on;
    console_reader_gone_ = reader_gone;
  }
  // Console writes from the nth (1 = the next) on fail as FailConsole makes them; 0: none.
  void FailConsoleFrom(int n, bool reader_gone = false) {
    console_fail_from_ = n;
    console_reader_gone_ = reader_gone;
    console_writes_ = 0;
  }
  // Console writes made (failed ones included) since the last FailConsoleFrom.
  int ConsoleWrites() const { return console_writes_; }
  const std::string& ConsoleText() const { return console_; }
  void ClearConsole() { console_.clear(); }
  void SetTerminals(bool output, bool input) { terminals_ = {output, input}; }
  void QueueKeys(const std::string& keys);
  void SetEnvironment(const std::string& variable, std::optional<std::string> value);
  void SetOwnPath(std::string path) { own_path_ = std::move(path); }
  void SetCurrentDirectory(std::string directory) { current_directory_ = std::move(directory); }
  void SetMachineName(std::string name) { machine_name_ = std::move(name); }
  const std::vector<uint32_t>& Delays() const { return delays_; }
  // Network services: a stand-in answers instead of the inner platform. The network
  // shell's stand-in gives the connection number and the file server's reply, and locks
  // physical records with the inner platform's byte-range locks (AL 0 or FFh).
  struct NetworkShell {
    uint8_t connection_number = 0;
    uint8_t server_info_result = 0;  // AL after the file server query
    uint8_t server_info[128] = {};
  };
  void SetNetworkShell(std::optional<NetworkShell> shell) { shell_ = shell; }
  struct Query38 {
    bool carry = false;
    uint16_t segment = 0;
    uint16_t word = 0;
  };
  void SetStationQuery38(std::optional<Query38> reply) { query38_ = reply; }
  void SetStationQuery7F(std::optional<uint8_t> al) { query7f_ = al; }
  // The error modes set through the network shell, in order.
  const std::vector<uint8_t>& NetworkErrorModes() const { return error_modes_; }

  uint16_t Create(const std::string& name, Handle* handle) override;
  uint16_t Open(const std::string& name, ShareMode mode, Handle* handle) override;
  uint16_t OpenReadOnly(const std::string& name, Handle* handle) override;
  uint16_t Close(Handle handle) override;
  uint16_t Duplicate(Handle handle, Handle* duplicate) override;
  uint16_t Delete(const std::string& name) override;
  uint16_t Rename(const std::string& from, const std::string& to) override;
  uint16_t GetAttributes(const std::string& name, uint16_t* attributes) override;
  uint16_t SetAttributes(const std::string& name, uint16_t attributes) override;
  uint16_t Seek(Handle handle, int64_t offset, SeekOrigin origin, int64_t* position) override;
  uint16_t Read(Handle handle, void* buffer, uint32_t count, uint32_t* actual) override;
  uint16_t ReadSome(Handle handle, void* buffer, uint32_t count, uint32_t* actual,
                    bool* interrupted) override;
  uint16_t Write(Handle handle, const void* buffer, uint32_t count, uint32_t* actual) override;
  uint16_t ReadAt(Handle handle, int64_t offset, void* buffer, uint32_t count,
                  uint32_t* actual) override;
  uint16_t WriteAt(Handle handle, int64_t offset, const void* buffer, uint32_t count,
                   uint32_t* actual) override;
  uint16_t ForceToDisk(Handle handle) override;
  uint16_t LockRegion(Handle handle, int64_t offset, int64_t length) override;
  uint16_t UnlockRegion(Handle handle, int64_t offset, int64_t length) override;
  std::string ResolveName(const std::string& name) override;
  bool IsRegularFile(const std::string& name) override;
  bool IsRegularFileExactly(const std::string& name) override;
  bool SameFile(const std::string& a, const std::string& b) override;
  DateTime Now() override;
  void Delay(uint32_t milliseconds) override;
  std::string OwnPath() override;
  std::optional<std::string> Environment(const std::string& variable) override;
  std::string MachineName() override;
  std::string CurrentDirectory() override;
  bool ConnectionNumber(uint8_t* number) override;
  bool FileServerInfo(uint8_t (&reply)[128], uint8_t* result) override;
  bool SetNetworkErrorMode(uint8_t mode) override;
  bool LockPhysicalRecord(Handle handle, int64_t offset, int64_t length, uint8_t* result) override;
  bool ClearPhysicalRecord(Handle handle, int64_t offset, int64_t length, uint8_t* result) override;
  bool StationQuery38(bool* carry, uint16_t* segment, uint16_t* word) override;
  bool StationQuery7F(uint8_t* result) override;
  int ClaimStationNumber(const std::string& registry, int first, int last) override;
  bool ConsoleWrite(std::string_view text) override;
  bool ErrorWrite(std::string_view text) override;
  OutputFault LastOutputFault() override;
  bool OutputIsTerminal() override;
  bool ErrorIsTerminal() override;
  bool InputIsTerminal() override;
  int ReadKey() override;

 private:
  struct Fault {
    enum Kind { kFail, kNotReady, kExit, kCrash, kSignal } kind;
    int remaining;  // calls to let pass before this one
    uint16_t code;
    bool every;
  };
  struct Undo {
    std::string path;
    int64_t offset;
    std::string bytes;
    int64_t size;
  };

  // Counts the call and applies a pending fault; true when the call must not be made,
  // with *code the result to report.
  bool Intercept(Op op, uint16_t* code);
  // Keeps the bytes a write of count bytes at position (-1: the current one) replaces.
  void Remember(Handle handle, uint32_t count, int64_t position = -1);
  void LogFileCall(Op op, Handle handle, const void* buffer = nullptr, uint32_t count = 0,
                   int64_t position = -1);
  // The bytes of a write of count bytes at position (-1: the current one) that fit on the
  // disk (its space and its room to grow), which they use up.
  uint32_t FitsOnDisk(Handle handle, uint32_t count, int64_t position);
  // The same for the room to grow alone.
  uint32_t FitsInRoom(Handle handle, uint32_t count, int64_t position);

  Platform& inner_;
  std::array<int, static_cast<size_t>(Op::kCount)> calls_{};
  std::multimap<Op, Fault> faults_;
  std::vector<uint32_t> read_sizes_;
  std::vector<uint32_t> write_sizes_;
  int64_t disk_space_ = -1;
  int64_t room_to_grow_ = -1;
  bool recording_ = false;
  bool logging_ = false;
  std::vector<FileCall> file_calls_;
  std::map<Handle, std::string> paths_;
  std::vector<Undo> undo_;
  std::optional<DateTime> now_;
  bool capture_ = false;
  bool console_fails_ = false;
  bool console_reader_gone_ = false;
  int console_fail_from_ = 0;
  int console_writes_ = 0;
  std::string console_;
  std::optional<std::pair<bool, bool>> terminals_;
  std::deque<int> keys_;
  bool keys_set_ = false;
  std::map<std::string, std::optional<std::string>> environment_;
  std::optional<std::string> own_path_;
  std::optional<std::string> current_directory_;
  std::optional<std::string> machine_name_;
  std::vector<uint32_t> delays_;
  std::optional<NetworkShell> shell_;
  std::optional<Query38> query38_;
  std::optional<uint8_t> query7f_;
  std::vector<uint8_t> error_modes_;
};

// Installs a platform for the lifetime of a scope (tests).
class ScopedOs {
 public:
  explicit ScopedOs(Platform& platform) : previous_(SetOs(&platform)) {}
  ~ScopedOs() { SetOs(previous_); }
  ScopedOs(const ScopedOs&) = delete;
  ScopedOs& operator=(const ScopedOs&) = delete;

 private:
  Platform* previous_;
};

}  // namespace dorvik::platform
