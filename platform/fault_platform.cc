/*
 * Wraps another Platform and forwards each call to it, first counting each file call and applying
 * any fault set for that kind of call. Faults sit in a multimap keyed by Op; Intercept counts them
 * down and fires the first one that is due. Writes pass through FitsOnDisk, which cuts them to the
 * disk space and room to grow that are left. While recording, Create and the writes save the bytes
 * they replace in undo_, ForceToDisk drops the saved bytes of its file, and ForgetUnforcedWrites
 * puts the rest back. paths_ maps each handle opened here to its resolved path for the log and the
 * undo records.
 */
#include "platform/fault_platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

namespace dorvik::platform {

FaultPlatform::FaultPlatform(Platform& inner) : inner_(inner) {}

FaultPlatform::~FaultPlatform() = default;

void FaultPlatform::FailNth(Op op, int n, uint16_t code) {
  // remaining is n - 1, the calls let pass, so n = 1 fires at the very next call; an n of 0 or
  // less also fires at the next call, since only a positive remaining is counted down.
  faults_.insert({op, Fault{Fault::kFail, n - 1, code, false}});
}

void FaultPlatform::FailAll(Op op, uint16_t code) {
  // every keeps the fault after it fires and skips the countdown, so each call of op fails until
  // ClearFaults.
  faults_.insert({op, Fault{Fault::kFail, 0, code, true}});
}

void FaultPlatform::DriveNotReadyAt(Op op, int n) {
  faults_.insert({op, Fault{Fault::kNotReady, n - 1, 0, false}});
}

void FaultPlatform::ExitAt(Op op, int n, int code) {
  // The exit code travels in the code field and comes back out of it in Intercept as the _exit
  // status.
  faults_.insert({op, Fault{Fault::kExit, n - 1, static_cast<uint16_t>(code), false}});
}

void FaultPlatform::SignalAt(Op op, int n, int signal) {
  faults_.insert({op, Fault{Fault::kSignal, n - 1, static_cast<uint16_t>(signal), false}});
}

void FaultPlatform::CrashAt(Op op, int n, int code) {
  faults_.insert({op, Fault{Fault::kCrash, n - 1, static_cast<uint16_t>(code), false}});
}

void FaultPlatform::LogFileCall(Op op, Handle handle, const void* buffer, uint32_t count,
                                int64_t position) {
  if (!logging_) return;
  auto it = paths_.find(handle);
  // This runs before Intercept, so a write that then fails is logged too; for a write at the
  // current position the inner platform is asked where that is, and a seek of 0 from kCurrent
  // leaves the position unchanged.
  if (op == Op::kWrite && position < 0) inner_.Seek(handle, 0, SeekOrigin::kCurrent, &position);
  // A handle not opened through this platform logs an empty path.
  file_calls_.push_back(
      FileCall{op, it != paths_.end() ? it->second : std::string(), position,
               count > 0 ? std::string(static_cast<const char*>(buffer), count) : std::string()});
}

void FaultPlatform::SetDiskSpace(int64_t bytes) {
  disk_space_ = bytes;
}

void FaultPlatform::ClearFaults() {
  faults_.clear();
  disk_space_ = -1;
  room_to_grow_ = -1;
}

uint32_t FaultPlatform::FitsOnDisk(Handle handle, uint32_t count, int64_t position) {
  uint32_t allowed = FitsInRoom(handle, count, position);
  // Disk space is spent only on what FitsInRoom let through: with disk_space_ 100 and a 300-byte
  // write the room allows, 100 bytes are written, disk_space_ falls to 0, and every later
  // non-empty write gets 0.
  if (disk_space_ >= 0 && count > 0) {
    allowed = static_cast<uint32_t>(std::min<int64_t>(allowed, disk_space_));
    disk_space_ -= allowed;
  }
  return allowed;
}

uint32_t FaultPlatform::FitsInRoom(Handle handle, uint32_t count, int64_t position) {
  if (room_to_grow_ < 0 || count == 0) return count;
  int64_t current = 0;
  int64_t size = 0;
  // The current position is read, the size found by seeking to the end, and the position put back;
  // a handle on which any of the three seeks fails is not limited.
  if (inner_.Seek(handle, 0, SeekOrigin::kCurrent, &current) != kDosOk ||
      inner_.Seek(handle, 0, SeekOrigin::kEnd, &size) != kDosOk ||
      inner_.Seek(handle, current, SeekOrigin::kStart, &current) != kDosOk) {
    return count;  // (not a file: nothing grows)
  }
  const int64_t start = position < 0 ? current : position;
  // (A hole before a write past the end uses no room.)
  const int64_t growth = std::max<int64_t>(0, start + count - std::max(size, start));
  if (growth <= room_to_grow_) {
    room_to_grow_ -= growth;
    return count;
  }
  // With size 1000, room 30 and a 200-byte write at 900: growth 100 exceeds 30, within is 100,
  // allowed is 130, and the room drops to 0, so later growth is refused.
  const int64_t within = std::max<int64_t>(0, size - start);  // bytes that overwrite
  const int64_t allowed = within + room_to_grow_;
  room_to_grow_ = 0;
  return static_cast<uint32_t>(std::min<int64_t>(count, allowed));
}

void FaultPlatform::ResetCounts() {
  // Only the counts and sizes go; faults, the file log and the undo records stay.
  calls_.fill(0);
  read_sizes_.clear();
  write_sizes_.clear();
}

bool FaultPlatform::Intercept(Op op, uint16_t* code) {
  // Counting comes before the fault check, so a call that fails or ends the process still counts.
  ++calls_[static_cast<size_t>(op)];
  // Every fault of op counts this call, whichever of them fires: two faults set for the
  // nth and the (n+1)th call fire at those calls.
  auto range = faults_.equal_range(op);
  auto firing = range.second;
  // Faults of one op are visited in insertion order; the first one due fires, the others count
  // this call. With faults for calls 1 and 2 (remaining 0 and 1), call 1 fires the first and
  // brings the second to 0, so it fires at call 2; two faults due at the same call fire at two
  // calls in a row.
  for (auto it = range.first; it != range.second; ++it) {
    Fault& fault = it->second;
    if (!fault.every && fault.remaining > 0) {
      --fault.remaining;
    } else if (firing == range.second) {
      firing = it;
    }
  }
  if (firing != range.second) {
    // A copy, because the entry may be erased before it is used.
    Fault fired = firing->second;
    if (!fired.every) faults_.erase(firing);
    switch (fired.kind) {
      case Fault::kFail:
        *code = fired.code;
        return true;
      case Fault::kNotReady:
        *code = RaiseDriveNotReady();
        return true;
      case Fault::kExit:
        ::_exit(fired.code);
      case Fault::kCrash:
        // The files get back their bytes as of each one's last forced write before the process
        // ends.
        ForgetUnforcedWrites();
        ::_exit(fired.code);
      case Fault::kSignal:
        ::kill(::getpid(), fired.code);
        ::_exit(fired.code);  // a signal that does not end the process ends it here
    }
  }
  return false;
}

void FaultPlatform::QueueKeys(const std::string& keys) {
  keys_set_ = true;
  // Once keys are queued ReadKey stops asking the inner platform, even when the queue is empty;
  // the bytes go in as unsigned char, so 0x80 to 0xFF come out as positive keys.
  for (unsigned char c : keys) keys_.push_back(c);
}

void FaultPlatform::SetEnvironment(const std::string& variable, std::optional<std::string> value) {
  // A stored nullopt hides the variable: Environment returns it as set instead of asking the inner
  // platform.
  environment_[variable] = std::move(value);
}

uint16_t FaultPlatform::Create(const std::string& name, Handle* handle) {
  uint16_t code = kDosOk;
  if (Intercept(Op::kCreate, &code)) {
    *handle = kNoHandle;
    return code;
  }
  std::string path = inner_.ResolveName(name);
  // The whole old file is saved at offset 0 with its size, so restoring rewrites and re-lengthens
  // it; a missing or empty file saves nothing.
  if (recording_) {
    // A create cuts an existing file to nothing: keep its bytes.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        std::string bytes(static_cast<size_t>(st.st_size), '\0');
        ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        undo_.push_back(Undo{path, 0, bytes, st.st_size});
      }
      ::close(fd);
    }
  }
  code = inner_.Create(name, handle);
  // The path is kept only for a handle the inner platform actually gave.
  if (code == kDosOk) paths_[*handle] = path;
  return code;
}

uint16_t FaultPlatform::Open(const std::string& name, ShareMode mode, Handle* handle) {
  uint16_t code = kDosOk;
  if (Intercept(Op::kOpen, &code)) {
    *handle = kNoHandle;
    return code;
  }
  code = inner_.Open(name, mode, handle);
  if (code == kDosOk) paths_[*handle] = inner_.ResolveName(name);
  return code;
}

uint16_t FaultPlatform::OpenReadOnly(const std::string& name, Handle* handle) {
  uint16_t code = kDosOk;
  if (Intercept(Op::kOpen, &code)) {
    *handle = kNoHandle;
    return code;
  }
  code = inner_.OpenReadOnly(name, handle);
  if (code == kDosOk) paths_[*handle] = inner_.ResolveName(name);
  return code;
}

uint16_t FaultPlatform::Close(Handle handle) {
  uint16_t code = kDosOk;
  if (Intercept(Op::kClose, &code)) return code;
  code = inner_.Close(handle);
  // The path is dropped only when the inner close succeeds, so a failed close keeps the handle
  // known.
  if (code == kDosOk) paths_.erase(handle);
  return code;
}

uint16_t FaultPlatform::Duplicate(Handle handle, Handle* duplicate) {
  uint16_t code = kDosOk;
  if (Intercept(Op::kDuplicate, &code)) {
    *duplicate = kNoHandle;
    return code;
  }
  code = inner_.Duplicate(handle, duplicate);
  // The duplicate gets its original's path, so writes through it are logged and remembered too.
  if (code == kDosOk && paths_.count(handle) != 0) paths_[*duplicate] = paths_[handle];
  return code;
}

uint16_t FaultPlatform::Delete(const std::string& name) {
  uint16_t code = kDosOk;
  if (Intercept(Op::kDelete, &code)) return code;
  return inner_.Delete(name);
}

uint16_t FaultPlatform::Rename(const std::string& from, const std::string& to) {
  uint16_t code = kDosOk;
  if (Intercept(Op::kRename, &code)) return code;
  return inner_.Rename(from, to);
}

uint16_t FaultPlatform::GetAttributes(const std::string& name, uint16_t* attributes) {
  uint16_t code = kDosOk;
  if (Intercept(Op::kGetAttributes, &code)) {
    *attributes = 0;
    return code;
  }
  return inner_.GetAttributes(name, attributes);
}

uint16_t FaultPlatform::SetAttributes(const std::string& name, uint16_t attributes) {
  uint16_t code = kDosOk;
  if (Intercept(Op::kSetAttributes, &code)) return code;
  return inner_.SetAttributes(name, attributes);
}

uint16_t FaultPlatform::Seek(Handle handle, int64_t offset, SeekOrigin origin, int64_t* position) {
  uint16_t code = kDosOk;
  if (Intercept(Op::kSeek, &code)) {
    *position = 0;
    return code;
  }
  return inner_.Seek(handle, offset, origin, position);
}

uint16_t FaultPlatform::Read(Handle handle, void* buffer, uint32_t count, uint32_t* actual) {
  uint16_t code = kDosOk;
  // The size is recorded before the fault check, so failed reads appear in ReadSizes as well.
  read_sizes_.push_back(count);
  if (Intercept(Op::kRead, &code)) {
    *actual = 0;
    return code;
  }
  return inner_.Read(handle, buffer, count, actual);
}

uint16_t FaultPlatform::ReadSome(Handle handle, void* buffer, uint32_t count, uint32_t* actual,
                                 bool* interrupted) {
  uint16_t code = kDosOk;
  *interrupted = false;
  read_sizes_.push_back(count);
  if (Intercept(Op::kRead, &code)) {
    *actual = 0;
    return code;
  }
  return inner_.ReadSome(handle, buffer, count, actual, interrupted);
}

void FaultPlatform::Remember(Handle handle, uint32_t count, int64_t position) {
  auto it = paths_.find(handle);
  if (it == paths_.end()) return;
  // A negative position means the current one, found by a seek; when that seek fails nothing is
  // saved.
  if (position < 0 && inner_.Seek(handle, 0, SeekOrigin::kCurrent, &position) != kDosOk) return;
  int fd = ::open(it->second.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    // With a 100-byte file, a 50-byte write at 80 saves bytes 80..99 and size 100; restoring
    // writes them back and truncates to 100, which removes the 30 new bytes. A write at 150 saves
    // no bytes, only the size.
    int64_t end = count == 0 ? st.st_size : std::min<int64_t>(st.st_size, position + count);
    std::string bytes;
    if (end > position) {
      bytes.resize(static_cast<size_t>(end - position));
      ssize_t n = ::pread(fd, bytes.data(), bytes.size(), position);
      bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    undo_.push_back(Undo{it->second, position, bytes, st.st_size});
  }
  ::close(fd);
}

uint16_t FaultPlatform::Write(Handle handle, const void* buffer, uint32_t count, uint32_t* actual) {
  uint16_t code = kDosOk;
  write_sizes_.push_back(count);
  LogFileCall(Op::kWrite, handle, buffer, count);
  if (Intercept(Op::kWrite, &code)) {
    *actual = 0;
    return code;
  }
  // The fault check comes first, so a failed write uses no disk space.
  const uint32_t allowed = FitsOnDisk(handle, count, -1);
  if (allowed == 0 && count > 0) {
    *actual = 0;
    // A full disk reports success with *actual 0; only the shortfall between actual and count
    // shows it.
    return kDosOk;  // disk full: nothing written, no error
  }
  // Only the allowed part is saved, which is what the inner write changes.
  if (recording_) Remember(handle, allowed);
  return inner_.Write(handle, buffer, allowed, actual);
}

// A positioned transfer stands for the seek and the transfer DOS made of it: it counts as
// both, and a fault set for either applies to it.
uint16_t FaultPlatform::ReadAt(Handle handle, int64_t offset, void* buffer, uint32_t count,
                               uint32_t* actual) {
  uint16_t code = kDosOk;
  *actual = 0;
  // A seek fault ends the call before the read size is recorded, so it leaves no entry in
  // ReadSizes.
  if (Intercept(Op::kSeek, &code)) return code;
  read_sizes_.push_back(count);
  if (Intercept(Op::kRead, &code)) return code;
  return inner_.ReadAt(handle, offset, buffer, count, actual);
}

uint16_t FaultPlatform::WriteAt(Handle handle, int64_t offset, const void* buffer, uint32_t count,
                                uint32_t* actual) {
  uint16_t code = kDosOk;
  *actual = 0;
  // As in ReadAt, a seek fault ends the call before the write is recorded or logged.
  if (Intercept(Op::kSeek, &code)) return code;
  write_sizes_.push_back(count);
  LogFileCall(Op::kWrite, handle, buffer, count, offset);
  if (Intercept(Op::kWrite, &code)) return code;
  const uint32_t allowed = FitsOnDisk(handle, count, offset);
  if (allowed == 0 && count > 0) return kDosOk;  // disk full: nothing written, no error
  if (recording_) Remember(handle, allowed, offset);
  return inner_.WriteAt(handle, offset, buffer, allowed, actual);
}

uint16_t FaultPlatform::ForceToDisk(Handle handle) {
  uint16_t code = kDosOk;
  LogFileCall(Op::kForce, handle);
  if (Intercept(Op::kForce, &code)) return code;
  code = inner_.ForceToDisk(handle);
  if (code == kDosOk) {
    auto it = paths_.find(handle);
    if (it != paths_.end()) {
      const std::string& path = it->second;
      // Forcing makes a file's writes survive a crash, so every saved record for its path goes,
      // whichever handle made them.
      undo_.erase(std::remove_if(undo_.begin(), undo_.end(),
                                 [&](const Undo& undo) { return undo.path == path; }),
                  undo_.end());
    }
  }
  return code;
}

void FaultPlatform::ForgetUnforcedWrites() {
  // Newest first, so where writes overlap, the bytes saved by the oldest write, those of the last
  // forced state, are the ones left in place.
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
    int fd = ::open(it->path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (!it->bytes.empty()) {
      ssize_t n = ::pwrite(fd, it->bytes.data(), it->bytes.size(), it->offset);
      (void)n;
    }
    // Truncating to the saved size removes what the forgotten writes appended.
    if (::ftruncate(fd, it->size) != 0) {
      // The file stays as it is; a test will see the difference.
    }
    ::close(fd);
  }
  undo_.clear();
}

uint16_t FaultPlatform::LockRegion(Handle handle, int64_t offset, int64_t length) {
  uint16_t code = kDosOk;
  if (Intercept(Op::kLock, &code)) return code;
  return inner_.LockRegion(handle, offset, length);
}

uint16_t FaultPlatform::UnlockRegion(Handle handle, int64_t offset, int64_t length) {
  uint16_t code = kDosOk;
  if (Intercept(Op::kUnlock, &code)) return code;
  return inner_.UnlockRegion(handle, offset, length);
}

std::string FaultPlatform::ResolveName(const std::string& name) {
  return inner_.ResolveName(name);
}

bool FaultPlatform::IsRegularFile(const std::string& name) {
  return inner_.IsRegularFile(name);
}

bool FaultPlatform::IsRegularFileExactly(const std::string& name) {
  return inner_.IsRegularFileExactly(name);
}

bool FaultPlatform::SameFile(const std::string& a, const std::string& b) {
  return inner_.SameFile(a, b);
}

DateTime FaultPlatform::Now() {
  return now_ ? *now_ : inner_.Now();
}

void FaultPlatform::Delay(uint32_t milliseconds) {
  // No wait is made; the asked milliseconds are only kept for Delays.
  delays_.push_back(milliseconds);
}

std::string FaultPlatform::OwnPath() {
  return own_path_ ? *own_path_ : inner_.OwnPath();
}

std::optional<std::string> FaultPlatform::Environment(const std::string& variable) {
  auto it = environment_.find(variable);
  if (it != environment_.end()) return it->second;
  return inner_.Environment(variable);
}

std::string FaultPlatform::MachineName() {
  return machine_name_ ? *machine_name_ : inner_.MachineName();
}

std::string FaultPlatform::CurrentDirectory() {
  return current_directory_ ? *current_directory_ : inner_.CurrentDirectory();
}

bool FaultPlatform::ConnectionNumber(uint8_t* number) {
  if (!shell_) return inner_.ConnectionNumber(number);
  *number = shell_->connection_number;
  return true;
}

bool FaultPlatform::FileServerInfo(uint8_t (&reply)[128], uint8_t* result) {
  if (!shell_) return inner_.FileServerInfo(reply, result);
  std::copy(std::begin(shell_->server_info), std::end(shell_->server_info), std::begin(reply));
  *result = shell_->server_info_result;
  return true;
}

bool FaultPlatform::SetNetworkErrorMode(uint8_t mode) {
  if (!shell_) return inner_.SetNetworkErrorMode(mode);
  error_modes_.push_back(mode);
  return true;
}

bool FaultPlatform::LockPhysicalRecord(Handle handle, int64_t offset, int64_t length,
                                       uint8_t* result) {
  if (!shell_) return inner_.LockPhysicalRecord(handle, offset, length, result);
  *result = LockRegion(handle, offset, length) == kDosOk ? 0x00 : 0xFF;
  return true;
}

bool FaultPlatform::ClearPhysicalRecord(Handle handle, int64_t offset, int64_t length,
                                        uint8_t* result) {
  if (!shell_) return inner_.ClearPhysicalRecord(handle, offset, length, result);
  *result = UnlockRegion(handle, offset, length) == kDosOk ? 0x00 : 0xFF;
  return true;
}

bool FaultPlatform::StationQuery38(bool* carry, uint16_t* segment, uint16_t* word) {
  if (!query38_) return inner_.StationQuery38(carry, segment, word);
  *carry = query38_->carry;
  *segment = query38_->segment;
  *word = query38_->word;
  return true;
}

bool FaultPlatform::StationQuery7F(uint8_t* result) {
  if (!query7f_) return inner_.StationQuery7F(result);
  *result = *query7f_;
  return true;
}

int FaultPlatform::ClaimStationNumber(const std::string& registry, int first, int last) {
  return inner_.ClaimStationNumber(registry, first, last);
}

bool FaultPlatform::ConsoleWrite(std::string_view text) {
  ++console_writes_;
  // console_fails_ is set once the nth write is reached and stays set; failed writes are counted
  // as well.
  if (console_fail_from_ > 0 && console_writes_ >= console_fail_from_) console_fails_ = true;
  if (console_fails_) return false;
  if (capture_) {
    console_.append(text);
    return true;
  }
  return inner_.ConsoleWrite(text);
}

// Error messages are captured with the console (the order of the two is kept), and
// written to the inner platform's error stream otherwise; a failing console leaves the
// error stream alone.
bool FaultPlatform::ErrorWrite(std::string_view text) {
  if (capture_) {
    console_.append(text);
    return true;
  }
  return inner_.ErrorWrite(text);
}

Platform::OutputFault FaultPlatform::LastOutputFault() {
  if (!console_fails_) return inner_.LastOutputFault();
  // Only failures made here get these texts; otherwise the inner platform's last fault is
  // reported.
  return console_reader_gone_ ? OutputFault{true, "Broken pipe"}
                              : OutputFault{false, "No space left on device"};
}

bool FaultPlatform::ErrorIsTerminal() {
  return inner_.ErrorIsTerminal();
}

bool FaultPlatform::OutputIsTerminal() {
  return terminals_ ? terminals_->first : inner_.OutputIsTerminal();
}

bool FaultPlatform::InputIsTerminal() {
  return terminals_ ? terminals_->second : inner_.InputIsTerminal();
}

int FaultPlatform::ReadKey() {
  if (!keys_set_) return inner_.ReadKey();
  // An empty queue answers -1.
  if (keys_.empty()) return -1;
  int key = keys_.front();
  keys_.pop_front();
  return key;
}

}  // namespace dorvik::platform
