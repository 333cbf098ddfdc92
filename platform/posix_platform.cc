// The POSIX implementation of the platform layer.
//
// Sharing modes are whole-file flock locks, kept apart from the byte-range locks:
// - a deny-none open holds a shared flock on its own open file description;
// - the compatibility-mode opens of one file in this process share one exclusive flock,
//   held on a separate description (reopened through /proc/self/fd) that lives until
//   the last of them closes. Other programs then cannot open the file at all, while
//   this program may open it again in compatibility mode, as under DOS.
// Renaming or deleting first takes an exclusive flock of its own: a file that anyone
// holds open is refused with access denied.
//
// Byte-range locks are open-file-description locks (F_OFD_SETLK): they belong to the
// handle and end with its close, whatever else the process holds open. DOS locks are
// mandatory, so a read or write through a deny-none handle first asks (F_OFD_GETLK)
// whether another handle holds a lock over the range, and fails with lock violation.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/io_ring.h"
#include "platform/platform.h"

namespace dorvik::platform {
namespace {

bool EqualNoCase(const char* a, const std::string& b) {
  size_t i = 0;
  for (; a[i] != '\0' && i < b.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return a[i] == '\0' && i == b.size();
}

std::string Slashes(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// path, a '/' unless path is empty or ends with one, and component.
std::string Join(const std::string& path, const std::string& component) {
  if (path.empty()) return component;
  return path.back() == '/' ? path + component : path + "/" + component;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A regular file without any write permission: read-only, as the DOS attribute was.
bool IsReadOnlyFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void SyncDirectoryOf(const std::string& path) {
  int fd = ::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

struct FileIdentity {
  dev_t device;
  ino_t inode;
  bool operator<(const FileIdentity& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
};

struct OpenInfo {
  FileIdentity identity;
  bool compatibility;  // opened not shared (or created)
  bool check_locks;    // other handles may lock ranges: test before each transfer
};

struct CompatibilityHold {
  int lock_fd;
  int count;
};

class PosixPlatform final : public Platform {
 public:
  uint16_t Create(const std::string& name, Handle* handle) override {
    *handle = kNoHandle;
    std::string path = ResolveName(name);
    bool existed = Exists(path);
    if (IsReadOnlyFile(path)) return kDosAccessDenied;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return OpenErrno(path);
    uint16_t code = TakeCompatibility(fd);
    if (code != kDosOk) {
      ::close(fd);
      return code;
    }
    if (::ftruncate(fd, 0) != 0) {
      code = FromErrno(errno);
      CloseTracked(fd);
      return code;
    }
    if (!existed) SyncDirectoryOf(path);
    *handle = fd;
    return kDosOk;
  }

  uint16_t Open(const std::string& name, ShareMode mode, Handle* handle) override {
    *handle = kNoHandle;
    std::string path = ResolveName(name);
    if (IsDirectory(path) || IsReadOnlyFile(path)) return kDosAccessDenied;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return OpenErrno(path);
    uint16_t code = mode == ShareMode::kCompatibility ? TakeCompatibility(fd) : TakeShared(fd);
    if (code != kDosOk) {
      ::close(fd);
      return code;
    }
    *handle = fd;
    return kDosOk;
  }

  uint16_t OpenReadOnly(const std::string& name, Handle* handle) override {
    *handle = kNoHandle;
    std::string path = ResolveName(name);
    if (IsDirectory(path)) return kDosAccessDenied;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return OpenErrno(path);
    uint16_t code = TakeShared(fd);
    if (code != kDosOk) {
      ::close(fd);
      return code;
    }
    *handle = fd;
    return kDosOk;
  }

  uint16_t OpenReadOnlyIgnoringSharing(const std::string& name, Handle* handle) override {
    *handle = kNoHandle;
    std::string path = ResolveName(name);
    if (IsDirectory(path)) return kDosAccessDenied;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return OpenErrno(path);
    FileIdentity identity;
    if (!Identify(fd, &identity)) {
      uint16_t code = FromErrno(errno);
      ::close(fd);
      return code;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    files_[fd] = OpenInfo{identity, false, true};
    *handle = fd;
    return kDosOk;
  }

  uint16_t Close(Handle handle) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (files_.find(handle) == files_.end()) return kDosInvalidHandle;
    CloseTrackedLocked(handle);
    return kDosOk;
  }

  uint16_t Duplicate(Handle handle, Handle* duplicate) override {
    *duplicate = kNoHandle;
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = files_.find(handle);
    if (it == files_.end()) return kDosInvalidHandle;
    int fd = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return FromErrno(errno);
    OpenInfo info = it->second;
    if (info.compatibility) ++holds_[info.identity].count;
    files_[fd] = info;
    *duplicate = fd;
    return kDosOk;
  }

  uint16_t Delete(const std::string& name) override {
    std::string path = ResolveName(name);
    if (!Exists(path)) return MissingCode(path);
    if (IsDirectory(path) || IsReadOnlyFile(path)) return kDosAccessDenied;
    int guard_fd = -1;
    uint16_t code = ExclusiveGuard(path, &guard_fd);
    if (code != kDosOk) return code;
    int result = ::unlink(path.c_str());
    int error = errno;
    if (guard_fd >= 0) ::close(guard_fd);
    if (result != 0) return FromErrno(error);
    SyncDirectoryOf(path);
    return kDosOk;
  }

  uint16_t Rename(const std::string& from, const std::string& to) override {
    std::string source = ResolveName(from);
    if (!Exists(source)) return MissingCode(source);
    std::string target = ResolveName(to);
    // DOS refuses to rename onto an existing name.
    if (Exists(target)) return kDosAccessDenied;
    if (!IsDirectory(ParentOf(target))) return kDosPathNotFound;
    int guard_fd = -1;
    uint16_t code = ExclusiveGuard(source, &guard_fd);
    if (code != kDosOk) return code;
    int result = ::rename(source.c_str(), target.c_str());
    int error = errno;
    if (guard_fd >= 0) ::close(guard_fd);
    if (result != 0) return FromErrno(error);
    SyncDirectoryOf(target);
    if (ParentOf(source) != ParentOf(target)) SyncDirectoryOf(source);
    return kDosOk;
  }

  uint16_t GetAttributes(const std::string& name, uint16_t* attributes) override {
    *attributes = 0;
    std::string path = ResolveName(name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      return errno == ENOENT ? MissingCode(path) : FromErrno(errno);
    }
    uint16_t value = kAttrArchive;
    if (S_ISDIR(st.st_mode)) value = kAttrDirectory;
    if ((st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0) value |= kAttrReadOnly;
    *attributes = value;
    return kDosOk;
  }

  uint16_t SetAttributes(const std::string& name, uint16_t attributes) override {
    std::string path = ResolveName(name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      return errno == ENOENT ? MissingCode(path) : FromErrno(errno);
    }
    // Only the read-only bit has a Linux meaning; the others are accepted and kept by DOS
    // alone (the shareable bit of a network server among them).
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = (attributes & kAttrReadOnly) ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
    if (wanted != mode && ::chmod(path.c_str(), wanted) != 0) return FromErrno(errno);
    return kDosOk;
  }

  uint16_t Seek(Handle handle, int64_t offset, SeekOrigin origin, int64_t* position) override {
    *position = 0;
    if (!Known(handle)) return kDosInvalidHandle;
    int whence = origin == SeekOrigin::kStart     ? SEEK_SET
                 : origin == SeekOrigin::kCurrent ? SEEK_CUR
                                                  : SEEK_END;
    off_t result = ::lseek(handle, static_cast<off_t>(offset), whence);
    if (result < 0) return errno == EINVAL ? uint16_t{kDosSeekError} : FromErrno(errno);
    *position = result;
    return kDosOk;
  }

  uint16_t Read(Handle handle, void* buffer, uint32_t count, uint32_t* actual) override {
    *actual = 0;
    bool check = false;
    if (!Known(handle, &check)) return kDosInvalidHandle;
    if (check && count > 0 && LockedByOther(handle, count)) return RaiseConflict(kDosLockViolation);
    auto* bytes = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
      ssize_t n = ::read(handle, bytes + done, count - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return FromErrno(errno);
      }
      if (n == 0) break;
      done += static_cast<uint32_t>(n);
    }
    *actual = done;
    return kDosOk;
  }

  uint16_t ReadSome(Handle handle, void* buffer, uint32_t count, uint32_t* actual,
                    bool* interrupted) override {
    *actual = 0;
    *interrupted = false;
    if (!Known(handle)) return kDosInvalidHandle;
    if (count == 0) return kDosOk;
    // The wait is a poll, which a handled signal always ends (the stop signals restart
    // other calls): a read would be restarted and wait on.
    struct pollfd wait_for {
      handle, POLLIN, 0
    };
    if (::poll(&wait_for, 1, -1) < 0) {
      if (errno != EINTR) return FromErrno(errno);
      *interrupted = true;
      return kDosOk;
    }
    while (true) {
      ssize_t n = ::read(handle, buffer, count);
      if (n >= 0) {
        *actual = static_cast<uint32_t>(n);
        return kDosOk;
      }
      if (errno != EINTR) return FromErrno(errno);
    }
  }

  uint16_t Write(Handle handle, const void* buffer, uint32_t count, uint32_t* actual) override {
    *actual = 0;
    bool check = false;
    if (!Known(handle, &check)) return kDosInvalidHandle;
    if (count == 0) {
      off_t position = ::lseek(handle, 0, SEEK_CUR);
      if (position < 0) return FromErrno(errno);
      if (check && LockedByOther(handle, 0)) return RaiseConflict(kDosLockViolation);
      if (::ftruncate(handle, position) != 0) return FromErrno(errno);
      return kDosOk;
    }
    if (check && LockedByOther(handle, count)) return RaiseConflict(kDosLockViolation);
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
      ssize_t n = ::write(handle, bytes + done, count - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) break;  // short write
        return FromErrno(errno);
      }
      if (n == 0) break;
      done += static_cast<uint32_t>(n);
    }
    *actual = done;
    return kDosOk;
  }

  uint16_t ReadAt(Handle handle, int64_t offset, void* buffer, uint32_t count,
                  uint32_t* actual) override {
    *actual = 0;
    bool check = false;
    if (!Known(handle, &check)) return kDosInvalidHandle;
    if (offset < 0) return kDosSeekError;
    if (check && count > 0 && LockedByOther(handle, offset, count)) {
      return RaiseConflict(kDosLockViolation);
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
      ssize_t n = ::pread(handle, bytes + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EINVAL ? uint16_t{kDosSeekError} : FromErrno(errno);
      }
      if (n == 0) break;
      done += static_cast<uint32_t>(n);
    }
    *actual = done;
    return kDosOk;
  }

  uint16_t WriteAt(Handle handle, int64_t offset, const void* buffer, uint32_t count,
                   uint32_t* actual) override {
    *actual = 0;
    bool check = false;
    if (!Known(handle, &check)) return kDosInvalidHandle;
    if (offset < 0) return kDosSeekError;
    if (check && LockedByOther(handle, offset, count)) return RaiseConflict(kDosLockViolation);
    if (count == 0) {
      if (::ftruncate(handle, static_cast<off_t>(offset)) != 0) return FromErrno(errno);
      return kDosOk;
    }
    return WriteAllAt(handle, offset, buffer, count, actual);
  }

  uint16_t WriteMany(Handle handle, const WritePiece* pieces, size_t n, uint32_t* written,
                     uint16_t* codes) override {
    bool check = false;
    if (!Known(handle, &check)) {
      for (size_t i = 0; i < n; ++i) {
        written[i] = 0;
        codes[i] = kDosInvalidHandle;
      }
      return n > 0 ? uint16_t{kDosInvalidHandle} : uint16_t{kDosOk};
    }
    if (!check) {
      // No locks to ask about: every piece goes to the system in one batch.
      std::vector<RingWrite> batch(n);
      std::vector<int> errors(n, 0);
      for (size_t i = 0; i < n; ++i)
        batch[i] = {pieces[i].offset, pieces[i].buffer, pieces[i].count};
      bool negative = std::any_of(batch.begin(), batch.end(),
                                  [](const RingWrite& piece) { return piece.offset < 0; });
      if (!negative) {
        WriteAllPieces(handle, batch.data(), n, written, errors.data());
        uint16_t result = kDosOk;
        for (size_t i = 0; i < n; ++i) {
          codes[i] = errors[i] == 0 ? uint16_t{kDosOk} : FromErrno(errors[i]);
          if (result == kDosOk) result = codes[i];
        }
        return result;
      }
    }
    uint16_t result = kDosOk;
    for (size_t i = 0; i < n; ++i) {
      written[i] = 0;
      const WritePiece& piece = pieces[i];
      if (piece.offset < 0) {
        codes[i] = kDosSeekError;
      } else if (check && LockedByOther(handle, piece.offset, piece.count)) {
        codes[i] = RaiseConflict(kDosLockViolation);
      } else {
        codes[i] = WriteAllAt(handle, piece.offset, piece.buffer, piece.count, &written[i]);
      }
      if (result == kDosOk) result = codes[i];
    }
    return result;
  }

  uint16_t ForceToDisk(Handle handle) override {
    if (!Known(handle)) return kDosInvalidHandle;
    if (::fsync(handle) != 0) return FromErrno(errno);
    return kDosOk;
  }

  uint16_t LockRegion(Handle handle, int64_t offset, int64_t length) override {
    return RangeLock(handle, offset, length, F_WRLCK);
  }

  uint16_t UnlockRegion(Handle handle, int64_t offset, int64_t length) override {
    return RangeLock(handle, offset, length, F_UNLCK);
  }

  // A name that exists exactly as given is that file: on Linux '\' is an ordinary
  // character of a file name. Otherwise the name is walked one component at a time, and
  // only what does not exist is read the DOS way: a component that exists as given is
  // taken as it is; one that does not is split at its '\' characters, and each piece is
  // taken as given when it exists, else as the entry that matches it without regard to
  // letter case. From the first piece that matches nothing on, the rest stays as given,
  // with '/' for '\'.
  std::string ResolveName(const std::string& name) override {
    if (name.empty() || Exists(name)) return name;
    // The components still to resolve, separated by '/'; a component that holds a '\' is
    // replaced by its pieces when it does not exist as given.
    std::vector<std::string> components;
    size_t pos = 0;
    std::string resolved;
    if (name[0] == '/') {
      resolved = "/";
      pos = 1;
    }
    for (size_t slash; (slash = name.find('/', pos)) != std::string::npos; pos = slash + 1) {
      components.push_back(name.substr(pos, slash - pos));
    }
    components.push_back(name.substr(pos));

    for (size_t i = 0; i < components.size();) {
      const std::string component = components[i];
      if (component.empty()) {
        // A leading '\' (read as a separator) starts at the root; a trailing separator
        // stays; doubled separators count as one.
        if ((resolved.empty() && i == 0) ||
            (i + 1 == components.size() && !resolved.empty() && resolved.back() != '/')) {
          resolved += '/';
        }
        ++i;
        continue;
      }
      std::string joined = Join(resolved, component);
      if (component == "." || component == ".." || Exists(joined)) {
        resolved = joined;
        ++i;
        continue;
      }
      if (component.find('\\') != std::string::npos) {
        // Not there as given: the pieces between its '\' characters take its place.
        std::vector<std::string> pieces;
        size_t start = 0;
        for (size_t bs; (bs = component.find('\\', start)) != std::string::npos; start = bs + 1) {
          pieces.push_back(component.substr(start, bs - start));
        }
        pieces.push_back(component.substr(start));
        auto at = components.begin() + static_cast<std::ptrdiff_t>(i);
        at = components.erase(at);
        components.insert(at, pieces.begin(), pieces.end());
        continue;
      }
      std::string match = FindNoCase(resolved.empty() ? "." : resolved, component);
      if (match.empty()) {
        // Nothing to find below here: the rest stays as given.
        std::string rest = component;
        for (size_t j = i + 1; j < components.size(); ++j) rest += "/" + components[j];
        return Join(resolved, Slashes(rest));
      }
      resolved = Join(resolved, match);
      ++i;
    }
    return resolved;
  }

  bool IsRegularFile(const std::string& name) override {
    return IsRegularFileExactly(ResolveName(name));
  }

  bool IsRegularFileExactly(const std::string& name) override {
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  bool SameFile(const std::string& a, const std::string& b) override {
    struct stat first;
    struct stat second;
    return ::stat(ResolveName(a).c_str(), &first) == 0 &&
           ::stat(ResolveName(b).c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
  }

  DateTime Now() override {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    struct tm local;
    ::localtime_r(&ts.tv_sec, &local);
    DateTime now;
    now.year = local.tm_year + 1900;
    now.month = local.tm_mon + 1;
    now.day = local.tm_mday;
    now.hour = local.tm_hour;
    now.minute = local.tm_min;
    now.second = local.tm_sec;
    now.hundredths = static_cast<int>(ts.tv_nsec / 10000000);
    return now;
  }

  void Delay(uint32_t milliseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  }

  std::string OwnPath() override {
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), PATH_MAX);
    if (n <= 0) return {};
    return std::string(buffer.data(), static_cast<size_t>(n));
  }

  std::optional<std::string> Environment(const std::string& variable) override {
    const char* value = ::getenv(variable.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::string MachineName() override {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0) buffer[0] = '\0';
    std::string name(buffer);
    name.resize(15, ' ');
    return name;
  }

  std::string CurrentDirectory() override {
    std::vector<char> buffer(PATH_MAX + 1);
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) return ".";
    return std::string(buffer.data());
  }

  // No network shell and no station interfaces exist on Linux: the network services
  // keep their defaults (not present).

  // The registry is opened without O_CREAT when it exists (a world-writable sticky
  // directory such as /tmp refuses O_CREAT on another user's file), and created readable
  // and writable for everyone otherwise, so that every user's programs on the host share
  // one set of numbers. The claim is an open-file-description lock on byte n: it belongs
  // to a descriptor that stays open, not inherited by programs this one starts, until the
  // process ends.
  int ClaimStationNumber(const std::string& registry, int first, int last) override {
    std::lock_guard<std::mutex> guard(mutex_);
    auto held = claims_.find(registry);
    if (held != claims_.end()) return held->second;
    int fd = ::open(registry.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(registry.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::fchmod(fd, 0666);
      } else if (errno == EEXIST) {
        fd = ::open(registry.c_str(), O_RDWR | O_CLOEXEC);
      }
    }
    if (fd < 0) return 0;
    for (int n = first; n <= last; ++n) {
      struct flock region;
      std::memset(&region, 0, sizeof region);
      region.l_type = F_WRLCK;
      region.l_whence = SEEK_SET;
      region.l_start = n;
      region.l_len = 1;
      if (::fcntl(fd, F_OFD_SETLK, &region) == 0) {
        claims_[registry] = n;  // the descriptor stays open for the life of the program
        return n;
      }
      if (errno != EAGAIN && errno != EACCES) break;
    }
    ::close(fd);
    return 0;
  }

  bool ConsoleWrite(std::string_view text) override { return WriteAll(STDOUT_FILENO, text); }

  bool ErrorWrite(std::string_view text) override { return WriteAll(STDERR_FILENO, text); }

  OutputFault LastOutputFault() override { return output_fault_; }

  bool OutputIsTerminal() override { return ::isatty(STDOUT_FILENO) == 1; }
  bool ErrorIsTerminal() override { return ::isatty(STDERR_FILENO) == 1; }
  bool InputIsTerminal() override { return ::isatty(STDIN_FILENO) == 1; }

  int ReadKey() override {
    struct termios saved;
    bool raw = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (raw) {
      struct termios changed = saved;
      changed.c_lflag &= ~tcflag_t(ICANON | ECHO);
      changed.c_cc[VMIN] = 1;
      changed.c_cc[VTIME] = 0;
      ::tcsetattr(STDIN_FILENO, TCSANOW, &changed);
    }
    unsigned char key = 0;
    ssize_t n;
    do {
      n = ::read(STDIN_FILENO, &key, 1);
    } while (n < 0 && errno == EINTR);
    if (raw && n == 1 && key == 0x1B) {
      // An extended key (arrow, function key) arrives as an escape sequence: it counts as
      // one key, so the rest of its bytes are taken too instead of reaching the shell.
      struct termios drain = saved;
      drain.c_lflag &= ~tcflag_t(ICANON | ECHO);
      drain.c_cc[VMIN] = 0;
      drain.c_cc[VTIME] = 1;  // a tenth of a second
      ::tcsetattr(STDIN_FILENO, TCSANOW, &drain);
      unsigned char rest[16];
      while (::read(STDIN_FILENO, rest, sizeof rest) > 0) {
      }
    }
    if (raw) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return n == 1 ? key : -1;
  }

 private:
  // Writes all of text to the descriptor; false (with the fault kept) when it did not
  // all get through.
  bool WriteAll(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = n < 0 ? errno : ENOSPC;  // nothing taken: no room
        output_fault_ = {error == EPIPE, std::strerror(error)};
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Translates an errno value into the DOS code the engine expects.
  static uint16_t FromErrno(int error) {
    switch (error) {
      case ENOENT:
        return kDosFileNotFound;
      case ENOTDIR:
      case ENAMETOOLONG:
      case ELOOP:
        return kDosPathNotFound;
      case EMFILE:
      case ENFILE:
        return kDosTooManyOpenFiles;
      case EACCES:
      case EPERM:
      case EROFS:
      case EISDIR:
      case ETXTBSY:
      case EEXIST:
        return kDosAccessDenied;
      case EBADF:
        return kDosInvalidHandle;
      case EXDEV:
        return kDosNotSameDevice;
      case EAGAIN:
        return kDosLockViolation;
      case EIO:
      case ENXIO:
      case ENODEV:
        return RaiseDriveNotReady();
      default:
        return kDosGeneralFailure;
    }
  }

  // File not found, or path not found when a directory of the path is missing.
  static uint16_t MissingCode(const std::string& path) {
    return IsDirectory(ParentOf(path)) ? kDosFileNotFound : kDosPathNotFound;
  }

  static uint16_t OpenErrno(const std::string& path) {
    int error = errno;
    if (error == ENOENT) return MissingCode(path);
    return FromErrno(error);
  }

  static std::string FindNoCase(const std::string& directory, const std::string& component) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return {};
    std::string found;
    while (struct dirent* entry = ::readdir(dir)) {
      if (EqualNoCase(entry->d_name, component)) {
        found = entry->d_name;
        break;
      }
    }
    ::closedir(dir);
    return found;
  }

  static bool Identify(int fd, FileIdentity* identity) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    identity->device = st.st_dev;
    identity->inode = st.st_ino;
    return true;
  }

  uint16_t TakeCompatibility(int fd) {
    FileIdentity identity;
    if (!Identify(fd, &identity)) return FromErrno(errno);
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = holds_.find(identity);
    if (it == holds_.end()) {
      std::string self = "/proc/self/fd/" + std::to_string(fd);
      int lock_fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
      if (lock_fd < 0) return FromErrno(errno);
      if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_fd);
        return kDosSharingViolation;
      }
      holds_[identity] = CompatibilityHold{lock_fd, 1};
    } else {
      ++it->second.count;
    }
    files_[fd] = OpenInfo{identity, true, false};
    return kDosOk;
  }

  uint16_t TakeShared(int fd) {
    FileIdentity identity;
    if (!Identify(fd, &identity)) return FromErrno(errno);
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return kDosSharingViolation;
    std::lock_guard<std::mutex> guard(mutex_);
    files_[fd] = OpenInfo{identity, false, true};
    return kDosOk;
  }

  // Rename and delete are refused while any program holds the file open.
  static uint16_t ExclusiveGuard(const std::string& path, int* guard_fd) {
    *guard_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (*guard_fd < 0) return kDosOk;  // unreadable or a link: nothing can hold it shared
    if (::flock(*guard_fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(*guard_fd);
      *guard_fd = -1;
      return kDosAccessDenied;
    }
    return kDosOk;
  }

  void CloseTracked(int fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    CloseTrackedLocked(fd);
  }

  void CloseTrackedLocked(int fd) {
    auto it = files_.find(fd);
    if (it != files_.end()) {
      if (it->second.compatibility) {
        auto hold = holds_.find(it->second.identity);
        if (hold != holds_.end() && --hold->second.count == 0) {
          ::close(hold->second.lock_fd);
          holds_.erase(hold);
        }
      }
      files_.erase(it);
    }
    ::close(fd);
  }

  bool Known(Handle handle, bool* check_locks = nullptr) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = files_.find(handle);
    if (it == files_.end()) return false;
    if (check_locks != nullptr) *check_locks = it->second.check_locks;
    return true;
  }

  // Writes count bytes at offset; a full disk gives a short count and no error.
  static uint16_t WriteAllAt(int fd, int64_t offset, const void* buffer, uint32_t count,
                             uint32_t* actual) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
      ssize_t n = ::pwrite(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) break;  // short write
        *actual = done;
        return errno == EINVAL ? uint16_t{kDosSeekError} : FromErrno(errno);
      }
      if (n == 0) break;
      done += static_cast<uint32_t>(n);
    }
    *actual = done;
    return kDosOk;
  }

  // True when another handle holds a byte-range lock over count bytes from the current
  // position (count 0: anything from the current position on).
  static bool LockedByOther(int fd, uint32_t count) {
    off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0) return false;
    return LockedByOther(fd, position, count);
  }

  // The same for count bytes from offset.
  static bool LockedByOther(int fd, int64_t position, uint32_t count) {
    struct flock probe;
    std::memset(&probe, 0, sizeof probe);
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = position;
    probe.l_len = count;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return false;
    return probe.l_type != F_UNLCK;
  }

  uint16_t RangeLock(Handle handle, int64_t offset, int64_t length, short type) {
    if (!Known(handle)) return kDosInvalidHandle;
    if (offset < 0 || length <= 0) return kDosLockViolation;
    struct flock region;
    std::memset(&region, 0, sizeof region);
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = static_cast<off_t>(offset);
    region.l_len = static_cast<off_t>(length);
    if (::fcntl(handle, F_OFD_SETLK, &region) != 0) {
      if (errno == EAGAIN || errno == EACCES) return kDosLockViolation;
      return FromErrno(errno);
    }
    return kDosOk;
  }

  std::mutex mutex_;
  std::unordered_map<int, OpenInfo> files_;
  std::map<FileIdentity, CompatibilityHold> holds_;
  std::map<std::string, int> claims_;  // registry -> the number this program holds
  OutputFault output_fault_;
};

Platform* installed = nullptr;
CriticalErrorHandler critical_handler = nullptr;

}  // namespace

Platform& PosixOs() {
  // Never destroyed: exit procedures close files after static destruction began.
  static auto* posix = [] {
    // A file-size limit (ulimit -f) makes a write that passes it short (EFBIG), which the
    // suite reports as a full disk and survives, closing its databases properly; the
    // signal the system sends with it would end the program on the spot instead.
    ::signal(SIGXFSZ, SIG_IGN);
    return new PosixPlatform;
  }();
  return *posix;
}

uint16_t Platform::ReadAt(Handle handle, int64_t offset, void* buffer, uint32_t count,
                          uint32_t* actual) {
  *actual = 0;
  int64_t position = 0;
  uint16_t code = Seek(handle, offset, SeekOrigin::kStart, &position);
  return code != kDosOk ? code : Read(handle, buffer, count, actual);
}

uint16_t Platform::WriteAt(Handle handle, int64_t offset, const void* buffer, uint32_t count,
                           uint32_t* actual) {
  *actual = 0;
  int64_t position = 0;
  uint16_t code = Seek(handle, offset, SeekOrigin::kStart, &position);
  return code != kDosOk ? code : Write(handle, buffer, count, actual);
}

uint16_t Platform::WriteMany(Handle handle, const WritePiece* pieces, size_t n, uint32_t* written,
                             uint16_t* codes) {
  uint16_t result = kDosOk;
  for (size_t i = 0; i < n; ++i) {
    codes[i] = WriteAt(handle, pieces[i].offset, pieces[i].buffer, pieces[i].count, &written[i]);
    if (result == kDosOk) result = codes[i];
  }
  return result;
}

Platform& Os() {
  return installed != nullptr ? *installed : PosixOs();
}

Platform* SetOs(Platform* platform) {
  Platform* previous = installed;
  installed = platform;
  return previous;
}

CriticalErrorHandler SetCriticalErrorHandler(CriticalErrorHandler handler) {
  CriticalErrorHandler previous = critical_handler;
  critical_handler = handler;
  return previous;
}

uint16_t RaiseDriveNotReady() {
  CriticalError error{kDeviceDriveNotReady, kDosDriveNotReady, kClassHardware};
  if (critical_handler == nullptr || !critical_handler(error)) return kDosDriveNotReady;
  return kDosFailOnCritical;
}

uint16_t RaiseConflict(uint16_t code) {
  CriticalError error{kDeviceGeneralFailure, code, kClassTemporary};
  if (critical_handler == nullptr || !critical_handler(error)) return code;
  return kDosFailOnCritical;
}

std::string DosCodeText(uint16_t code) {
  const char* text = nullptr;
  switch (code) {
    case kDosFileNotFound:
      text = "file not found";
      break;
    case kDosPathNotFound:
      text = "path not found";
      break;
    case kDosTooManyOpenFiles:
      text = "too many open files";
      break;
    case kDosAccessDenied:
      text = "access denied";
      break;
    case kDosInvalidHandle:
      text = "invalid handle";
      break;
    case kDosSharingViolation:
      text = "the file is in use by another program";
      break;
    case kDosLockViolation:
      text = "a part of the file is locked by another program";
      break;
    case kDosDriveNotReady:
    case kDosFailOnCritical:
      text = "the drive is not ready";
      break;
    default:
      break;
  }
  std::string dos = "DOS error " + std::to_string(code);
  return text == nullptr ? dos : std::string(text) + " (" + dos + ")";
}

int32_t DayNumber(int year, int month, int day) {
  // Days from civil date, shifted so that 1 January 1900 is day 0.
  int y = year - (month <= 2 ? 1 : 0);
  int era = (y >= 0 ? y : y - 399) / 400;
  int yoe = y - era * 400;
  int mp = (month + 9) % 12;
  int doy = (153 * mp + 2) / 5 + day - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days_since_1970 = int64_t{era} * 146097 + doe - 719468;
  return static_cast<int32_t>(days_since_1970 + 25567);
}

}  // namespace dorvik::platform
