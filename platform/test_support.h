// Helpers shared by the suite's tests: temporary directories, whole-file reads and
// writes, and child processes that hold files or locks while the test acts.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

namespace dorvik::testing_support {

// A fresh directory below the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dorvikXXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    if (keep_) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Leaves the directory behind (to look into a failing case).
  void Keep() { keep_ = true; }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool keep_ = false;
};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteWholeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs body in a forked child process. The child then reports that it is ready and
// waits, keeping its files and locks, until the test releases it; it exits with body's
// result.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<int()>& body) {
    int ready[2];
    int go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      int result = body();
      char byte = 'r';
      ssize_t written = ::write(ready[1], &byte, 1);
      ssize_t got = ::read(go[0], &byte, 1);
      (void)written;
      (void)got;
      ::_exit(result);
    }
    ::close(ready[1]);
    ::close(go[0]);
    ready_fd_ = ready[0];
    go_fd_ = go[1];
  }
  ~ChildProcess() { Wait(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void WaitReady() {
    if (ready_fd_ < 0) return;
    char byte;
    ssize_t n = ::read(ready_fd_, &byte, 1);
    (void)n;
    ::close(ready_fd_);
    ready_fd_ = -1;
  }
  void Release() {
    if (go_fd_ < 0) return;
    ::close(go_fd_);
    go_fd_ = -1;
  }
  // The child's process id (until it was waited for).
  pid_t pid() const { return pid_; }
  // Releases the child and returns its exit code (-1 when it did not exit normally).
  int Wait() {
    if (pid_ <= 0) return status_;
    WaitReady();
    Release();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int ready_fd_ = -1;
  int go_fd_ = -1;
  int status_ = -1;
};

}  // namespace dorvik::testing_support
