// The checked program output and the files replaced whole, each in a child process whose
// standard output is a closed pipe, a full device or a file that cannot grow.
#include "platform/program_output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "gtest/gtest.h"
#include "platform/exit_chain.h"
#include "platform/replacing_file.h"
#include "platform/test_support.h"

namespace dorvik::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

struct Ended {
  int code = -1;    // exit code, or -1 when a signal ended it
  int signal = 0;   // the signal that ended it
  std::string err;  // what it wrote on its error stream
};

// Runs body in a child whose standard output is stdout_fd and whose error stream is
// collected; body ends the child itself.
Ended InChild(int stdout_fd, const std::function<void()>& body) {
  int err[2];
  if (::pipe(err) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(stdout_fd, STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(err[0]);
    ::close(err[1]);
    body();
    ::_exit(99);
  }
  ::close(err[1]);
  Ended ended;
  char buffer[1024];
  ssize_t n;
  while ((n = ::read(err[0], buffer, sizeof buffer)) > 0) ended.err.append(buffer, n);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) ended.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  return ended;
}

// An exit procedure that leaves a mark in the current directory: the chain ran.
void LeaveMark() {
  WriteWholeFile("exit-procedures-ran", "yes");
}

class ProgramOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::chdir(dir_.path().c_str()), 0); }
  void TearDown() override { ASSERT_EQ(::chdir("/"), 0); }
  bool ChainRan() { return fs::exists(dir_ / "exit-procedures-ran"); }
  TempDir dir_;
};

// A reader that went away ends the program by the pipe signal, quietly, after its exit
// procedures; a full device ends it with a message and the failure code, after them too.
TEST_F(ProgramOutputTest, AFailedWriteEndsTheProgramAfterItsExitProcedures) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);  // nobody reads
  auto program = [] {
    StartProgramOutput("prog", 7);
    RegisterExitProcedure(LeaveMark);
    Output("first line\n");
    HaltProgram(0);
  };
  Ended gone = InChild(pipe_fds[1], program);
  ::close(pipe_fds[1]);
  EXPECT_EQ(gone.signal, SIGPIPE);
  EXPECT_EQ(gone.err, "");
  EXPECT_TRUE(ChainRan());
  fs::remove(dir_ / "exit-procedures-ran");

  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  Ended filled = InChild(full, program);
  ::close(full);
  EXPECT_EQ(filled.code, 7);
  EXPECT_EQ(filled.err, "prog: standard output: No space left on device\n");
  EXPECT_TRUE(ChainRan());

  // A write that is checked by its caller keeps the failure for the end it chooses.
  full = ::open("/dev/full", O_WRONLY);
  Ended chosen = InChild(full, [] {
    StartProgramOutput("prog", 7);
    if (WriteOutput("x\n")) HaltProgram(0);
    if (!OutputFailed() || WriteOutput("y\n")) HaltProgram(1);
    EndAfterFailedOutput(101);
  });
  ::close(full);
  EXPECT_EQ(chosen.code, 101);
  EXPECT_EQ(chosen.err, "prog: standard output: No space left on device\n");
}

// A replaced file takes its name only when every write, the force and the close
// succeeded. A file that may grow only to n bytes fails at every point of the writing;
// the file named keeps its bytes each time and no temporary file is left.
TEST_F(ProgramOutputTest, AReplacedFileIsWholeOrAsBefore) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";  // > 64 KiB
  const std::string before = "what the file held before\n";
  ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of killing
  for (rlim_t limit : {rlim_t{0}, rlim_t{1}, rlim_t{65535}, rlim_t{65536}, rlim_t{65537},
                       rlim_t{text.size() - 1}}) {
    SCOPED_TRACE(limit);
    WriteWholeFile(dir_ / "out.txt", before);
    Ended ended = InChild(STDOUT_FILENO, [&] {
      struct rlimit r = {limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &r);
      ReplacingFile file;
      if (!file.Open("out.txt")) ::_exit(2);
      for (size_t at = 0; at < text.size(); at += 1000) {
        if (!file.Write(std::string_view(text).substr(at, 1000))) {
          ErrorLine(file.error());
          ::_exit(3);
        }
      }
      if (!file.Commit()) {
        ErrorLine(file.error());
        ::_exit(4);
      }
      ::_exit(0);
    });
    EXPECT_TRUE(ended.code == 3 || ended.code == 4) << ended.code;
    EXPECT_EQ(ended.err, "out.txt: File too large\n");
    EXPECT_EQ(ReadWholeFile(dir_ / "out.txt"), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
  }
  ::signal(SIGXFSZ, SIG_DFL);

  // Without a limit the file is replaced, keeps its permissions and, named through a
  // link, is replaced where the link points.
  ASSERT_EQ(::chmod((dir_ / "out.txt").c_str(), 0640), 0);
  fs::create_symlink("out.txt", dir_ / "link.txt");
  ReplacingFile file;
  ASSERT_TRUE(file.Open("link.txt")) << file.error();
  ASSERT_TRUE(file.Write(text));
  ASSERT_TRUE(file.Commit()) << file.error();
  EXPECT_EQ(ReadWholeFile(dir_ / "out.txt"), text);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.txt"));
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "out.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);
}

// What cannot be replaced is refused before anything is written; a device is written
// straight through, every write checked; a program that ends before the commit leaves no
// temporary file.
TEST_F(ProgramOutputTest, WhatCannotBeReplacedAndWhatIsLeftBehind) {
  WriteWholeFile(dir_ / "locked.txt", "kept");
  ASSERT_EQ(::chmod((dir_ / "locked.txt").c_str(), 0444), 0);
  fs::create_directory(dir_ / "folder");
  struct Case {
    std::string name;
    std::string error;
  };
  const bool root = ::geteuid() == 0;  // root may write anything
  for (const Case& c : {Case{"folder", "folder: Is a directory"},
                        Case{"missing/out.txt", "missing/out.txt: No such file or directory"},
                        Case{"", ": No such file or directory"}}) {
    ReplacingFile file;
    EXPECT_FALSE(file.Open(c.name));
    EXPECT_EQ(file.error(), c.error);
  }
  if (!root) {
    ReplacingFile file;
    EXPECT_FALSE(file.Open("locked.txt"));
    EXPECT_EQ(file.error(), "locked.txt: Permission denied");
  }
  EXPECT_EQ(ReadWholeFile(dir_ / "locked.txt"), "kept");

  ReplacingFile device;
  ASSERT_TRUE(device.Open("/dev/full"));
  EXPECT_FALSE(device.Write(std::string(70000, 'x')));
  EXPECT_EQ(device.error(), "/dev/full: No space left on device");
  ReplacingFile null;
  ASSERT_TRUE(null.Open("/dev/null"));
  EXPECT_TRUE(null.Write("x"));
  EXPECT_TRUE(null.Commit());

  Ended halted = InChild(STDOUT_FILENO, [] {
    static ReplacingFile file;  // never destroyed before the halt
    if (!file.Open("new.txt") || !file.Write("part")) ::_exit(2);
    HaltProgram(5);
  });
  EXPECT_EQ(halted.code, 5);
  EXPECT_FALSE(fs::exists(dir_ / "new.txt"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace dorvik::platform
