// A built program started as a process of its own, for the tests of shared use: started
// with its own environment and folder, its output and error output kept in files, and
// stopped (SIGSTOP), continued, killed or waited for, with the CPU time it used. For
// tests only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace dorvik::testing_support {

class RunningProgram {
 public:
  // Starts program in dir with parameters; environment entries are added to (or, with an
  // empty value, removed from) this process's environment. Output goes to out_file,
  // error output to err_file (both made in dir).
  RunningProgram(const std::string& program, const std::string& dir,
                 const std::vector<std::string>& parameters,
                 const std::map<std::string, std::string>& environment, const std::string& out_file,
                 const std::string& err_file)
      : out_path_(dir + "/" + out_file), err_path_(dir + "/" + err_file) {
    started_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(120);
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0) ::_exit(121);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      for (const auto& [name, value] : environment) {
        if (value.empty()) {
          ::unsetenv(name.c_str());
        } else {
          ::setenv(name.c_str(), value.c_str(), 1);
        }
      }
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const std::string& p : parameters) argv.push_back(const_cast<char*>(p.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~RunningProgram() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signal) const {
    if (!ended_) ::kill(pid_, signal);
  }
  // True when it has ended (without waiting for it).
  bool Ended() {
    if (ended_) return true;
    int status = 0;
    struct rusage usage {};
    pid_t got = ::wait4(pid_, &status, WNOHANG, &usage);
    if (got == pid_) Finish(status, usage);
    return ended_;
  }
  // Waits for the end: the exit code, or -signal when a signal ended it.
  int Wait() {
    if (!ended_) {
      int status = 0;
      struct rusage usage {};
      while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
      }
      Finish(status, usage);
    }
    return code_;
  }
  // Waits for at most seconds; false when it is still running then.
  bool WaitFor(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!Ended()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      ::usleep(20000);
    }
    return true;
  }
  int code() const { return code_; }
  double cpu_seconds() const { return cpu_seconds_; }
  double wall_seconds() const { return wall_seconds_; }
  std::string Output() const { return Contents(out_path_); }
  std::string ErrorOutput() const { return Contents(err_path_); }

 private:
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Finish(int status, const struct rusage& usage) {
    ended_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    cpu_seconds_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    wall_seconds_ =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }

  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int code_ = -1;
  double cpu_seconds_ = 0;
  double wall_seconds_ = 0;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace dorvik::testing_support
