#include "platform/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include "platform/exit_chain.h"

namespace dorvik::platform {
namespace {

constexpr size_t kWritePiece = 65536;

// The temporary files of replacements under way: a program that ends before it commits
// or gives one up (a halt from anywhere) leaves none behind. Never destroyed, since the
// exit procedure uses it.
std::set<std::string>& Pending() {
  static auto* pending = new std::set<std::string>;
  return *pending;
}

void RemovePending() {
  for (const std::string& name : Pending()) ::unlink(name.c_str());
  Pending().clear();
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Forces the folder, so that a new name survives a power cut.
void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

mode_t NewFileMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

ReplacingFile::~ReplacingFile() {
  Abandon();
}

bool ReplacingFile::Fail(int error_number) {
  error_ = name_ + ": " + std::strerror(error_number);
  reader_gone_ = error_number == EPIPE;
  Abandon();
  return false;
}

bool ReplacingFile::Open(const std::string& name) {
  Abandon();
  name_ = name;
  target_ = name;
  error_.clear();
  reader_gone_ = false;
  buffer_.clear();
  if (name.empty()) return Fail(ENOENT);
  struct stat st;
  bool exists = ::stat(name.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return Fail(errno);
  if (exists && S_ISDIR(st.st_mode)) return Fail(EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a pipe: there is nothing to replace, only to write to.
    fd_ = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
    return fd_ >= 0 || Fail(errno);
  }
  if (exists) {
    if (::access(name.c_str(), W_OK) != 0) return Fail(errno);
    // A link is followed: the file it points to is replaced, the link stays.
    char resolved[PATH_MAX];
    if (::realpath(name.c_str(), resolved) == nullptr) return Fail(errno);
    target_ = resolved;
  }
  // ".NAME.XXXXXX" beside the file: the same file system, so the rename is one step.
  std::string pattern =
      FolderOf(target_) + "/." + target_.substr(target_.find_last_of('/') + 1) + ".XXXXXX";
  static bool removal_registered = false;
  if (!removal_registered) RegisterExitProcedure(RemovePending);
  removal_registered = true;
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) return Fail(errno);
  temporary_ = pattern;
  Pending().insert(temporary_);
  const mode_t mode = exists ? (st.st_mode & 07777) : NewFileMode();
  if (::fchmod(fd_, mode) != 0) return Fail(errno);
  return true;
}

bool ReplacingFile::Flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  buffer_.clear();
  return true;
}

bool ReplacingFile::Write(std::string_view text) {
  if (fd_ < 0) return false;
  buffer_.append(text);
  return buffer_.size() < kWritePiece || Flush();
}

bool ReplacingFile::Commit() {
  if (fd_ < 0) return false;
  if (!Flush()) return false;
  if (temporary_.empty()) {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 || Fail(errno);
  }
  if (::fsync(fd_) != 0) return Fail(errno);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Fail(errno);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return Fail(errno);
  Pending().erase(temporary_);
  temporary_.clear();
  SyncFolder(FolderOf(target_));
  return true;
}

void ReplacingFile::Abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    Pending().erase(temporary_);
    temporary_.clear();
  }
}

}  // namespace dorvik::platform
