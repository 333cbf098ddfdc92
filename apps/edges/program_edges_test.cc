// The programs at their edges, as a Linux user meets them: every program and command
// answers its doors and touches nothing; usage errors and failures end with their codes
// and a message on the error stream; output that cannot be written (a full disk, a file
// that may not grow, a reader that went away) is never taken for a success and never
// leaves a database open or marked; progress goes to a terminal only. Each case is the
// built program run as a real process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apps/converter/converter_run.h"
#include "apps/merger/merger_run.h"
#include "dorvik_version.h"
#include "gtest/gtest.h"
#include "platform/fault_platform.h"
#include "platform/test_support.h"
#include "testing/program_test_support.h"

namespace dorvik {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

const std::map<std::string, std::string>& Programs() {
  static const std::map<std::string, std::string> programs = {{"zemtro", DORVIK_ZEMTRO_PATH},
                                                              {"palquin", DORVIK_PALQUIN_PATH},
                                                              {"ssninit", DORVIK_SSNINIT_PATH},
                                                              {"nubrix", DORVIK_NUBRIX_PATH},
                                                              {"dorvik", DORVIK_TOOL_PATH}};
  return programs;
}

struct Ended {
  int code = -1;   // exit code; -1 when a signal ended the program
  int signal = 0;  // the signal that ended it
  std::string out;
  std::string err;
};

// How a program is run: its standard output goes to a file (out_file) or to a pipe that
// the test reads, all of it or only its first read_only bytes before it closes the pipe;
// its error stream to a pipe or a pseudo-terminal; its files may grow to file_limit bytes.
struct How {
  std::string out_file;
  size_t read_only = std::string::npos;
  bool error_on_terminal = false;
  rlim_t file_limit = RLIM_INFINITY;
  // The signal of a file-size limit as the system sets it (the program must ignore it
  // itself), not ignored by the test.
  bool size_signal = false;
};

How OutputTo(const std::string& file) {
  How how;
  how.out_file = file;
  return how;
}
How ReaderLeavesAfter(size_t bytes) {
  How how;
  how.read_only = bytes;
  return how;
}
How ErrorOnTerminal() {
  How how;
  how.error_on_terminal = true;
  return how;
}
How FilesUpTo(rlim_t limit) {
  How how;
  how.file_limit = limit;
  return how;
}

Ended RunFile(const std::string& program, const std::string& dir,
              const std::vector<std::string>& args, const How& how = {}) {
  int out[2];
  int err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  // The smallest pipe: a program whose output is longer blocks until the test has read
  // it, so a reader that goes away is always met by a write.
  ::fcntl(out[0], F_SETPIPE_SZ, 4096);
  std::string terminal;
  if (how.error_on_terminal) {
    ::close(err[0]);
    ::close(err[1]);
    err[0] = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (err[0] < 0 || ::grantpt(err[0]) != 0 || ::unlockpt(err[0]) != 0) return {};
    terminal = ::ptsname(err[0]);
    err[1] = -1;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::setenv("PATH", "", 1);  // ssninit patches nothing of an installed suite
    // A write past the limit fails instead of killing (unless the program is to show
    // that it ignores the signal itself).
    ::signal(SIGXFSZ, how.size_signal ? SIG_DFL : SIG_IGN);
    if (::chdir(dir.c_str()) != 0) ::_exit(120);
    int input = ::open("/dev/null", O_RDONLY);
    ::dup2(input, 0);
    if (!how.out_file.empty()) {
      int fd = ::open(how.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) ::_exit(121);
      ::dup2(fd, 1);
    } else {
      ::dup2(out[1], 1);
    }
    if (how.error_on_terminal) {
      ::setsid();
      int slave = ::open(terminal.c_str(), O_RDWR);
      ::dup2(slave, 2);
    } else {
      ::dup2(err[1], 2);
    }
    struct rlimit limit = {how.file_limit, how.file_limit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Only the ends the program writes stay open in it: the test is the only reader.
    for (int fd : {out[0], out[1], err[0], err[1]}) {
      if (fd > 2) ::close(fd);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(122);
  }
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  Ended ended;
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  bool open[2] = {true, true};
  while (open[0] || open[1]) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {  // the end, or EIO from a terminal whose program ended
        open[i] = false;
        fds[i].fd = -1;
        continue;
      }
      std::string& text = i == 0 ? ended.out : ended.err;
      text.append(buffer, static_cast<size_t>(n));
      if (i == 0 && text.size() >= how.read_only) {
        open[0] = false;  // the reader goes away
        ::close(out[0]);
        out[0] = -1;
        fds[0].fd = -1;
      }
    }
  }
  if (out[0] >= 0) ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) ended.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
  return ended;
}

Ended Program(const std::string& name, const std::string& dir, const std::vector<std::string>& args,
              const How& how = {}) {
  return RunFile(Programs().at(name), dir, args, how);
}

// Every file of a folder with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files[entry.path().filename()] = ReadWholeFile(entry.path());
  }
  return files;
}

// Byte 20 of a data file: the modified mark, 1 while the store is open and changed.
char ModifiedMark(const std::string& data_file) {
  std::string bytes = ReadWholeFile(data_file);
  return bytes.size() > 20 ? bytes[20] : '?';
}

class EdgesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* file : {"SAMPLE.DAT", "SAMPLE.IXN"}) {
      fs::copy_file(std::string(DORVIK_SAMPLES) + "/" + file, dir_ / file);
    }
  }
  // A contact database NAME converted from the sample.
  void Convert(const std::string& name) {
    Ended made = Program("zemtro", dir_.path(), {"SAMPLE", name});
    ASSERT_EQ(made.code, 0) << made.err;
  }
  // A NUBRIX source NAME of count records.
  void Source(const std::string& name, int count) {
    std::string csv = "KeyText1,KeyText2\n";
    for (int i = 0; i < count; ++i) csv += "Name" + std::to_string(i) + ",First\n";
    WriteWholeFile(dir_ / (name + ".csv"), csv);
    ASSERT_EQ(Program("nubrix", dir_.path(), {"make", name, name + ".csv"}).code, 0);
  }
  TempDir dir_;
};

// --help and -h show the usage, --version the name and the version, on standard output
// with code 0, for every program and every command, wherever a command takes them; none
// of them touches a file, even with the names of databases beside them.
TEST_F(EdgesTest, EveryProgramAndCommandAnswersItsDoorsAndTouchesNothing) {
  Convert("C");
  const std::map<std::string, std::string> before = Snapshot(dir_.path());
  struct Door {
    std::string program;
    std::vector<std::string> words;  // before the door
    std::vector<std::string> after;  // after it
    std::string usage;               // how the usage starts
  };
  std::vector<Door> doors = {
      {"zemtro", {}, {"SAMPLE", "NEW"}, "Usage: zemtro SOURCE CONTACTS"},
      {"palquin", {}, {"C", "SAMPLE"}, "Usage: palquin MASTER MERGE"},
      {"ssninit", {}, {}, "ssninit - switches"},
      {"nubrix", {}, {}, "nubrix - writes and reads"},
      {"nubrix", {"make"}, {"NEW", "x.csv"}, "  nubrix make "},
      {"nubrix", {"dump", "SAMPLE"}, {}, "  nubrix dump NAME"},
      {"dorvik", {}, {}, "Usage: dorvik COMMAND DATABASE"},
  };
  for (const char* command :
       {"info", "count", "check", "export", "keys", "rebuild", "reorganise"}) {
    doors.push_back({"dorvik", {command, "C"}, {}, std::string("Usage: dorvik ") + command + " "});
  }
  for (const Door& door : doors) {
    for (const std::string word : {"--help", "-h", "--version"}) {
      std::vector<std::string> args = door.words;
      args.push_back(word);
      args.insert(args.end(), door.after.begin(), door.after.end());
      SCOPED_TRACE(door.program + " " + testing::PrintToString(args));
      Ended ended = Program(door.program, dir_.path(), args);
      EXPECT_EQ(ended.code, 0);
      EXPECT_EQ(ended.err, "");
      if (word == "--version") {
        EXPECT_EQ(ended.out, door.program + " " + DORVIK_VERSION + "\n");
      } else {
        EXPECT_EQ(ended.out.rfind(door.usage, 0), 0u) << ended.out.substr(0, 200);
      }
      EXPECT_TRUE(Snapshot(dir_.path()) == before) << "a file changed";
    }
  }
}

// Usage errors and failures: each its exit code, its message on the error stream and,
// for the programs with a screen, the screen on standard output. No failure ends with 0.
TEST_F(EdgesTest, UsageErrorsAndFailuresEndWithTheirCodes) {
  Convert("GOOD");
  WriteWholeFile(dir_ / "BROKEN.DAT", std::string(100, 'x'));  // no data file of a database
  WriteWholeFile(dir_ / "BROKEN.IX", std::string(100, 'x'));
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int code;
    std::string err;  // what the error stream holds
  };
  const Case cases[] = {
      {"zemtro", {}, 1, "zemtro: the source and the contact database are missing"},
      {"zemtro", {"SAMPLE"}, 1, "zemtro: the contact database is missing; try 'zemtro --help'"},
      {"zemtro", {"MISSING", "OUT"}, 1, "zemtro: MISSING.DAT: file not found (DOS error 2)"},
      {"zemtro", {"SAMPLE", "nodir/OUT"}, 1, "zemtro: nodir: no such folder"},
      {"palquin", {"MASTER", "GOOD", "NONE"}, 1, "palquin: NONE.DAT does not exist"},
      {"palquin", {"nodir/M", "GOOD"}, 1, "palquin: nodir: no such folder"},
      {"nubrix", {}, 1, "nubrix: a command is missing"},
      {"nubrix", {"dump", "MISSING"}, 2, "nubrix: cannot open MISSING.DAT"},
      {"nubrix", {"make", "SAMPLE", "x.csv"}, 2, "nubrix: SAMPLE.DAT exists"},
      // dorvik keeps 1 for "check found problems": wrong use is 2, as with diff and grep.
      {"dorvik", {"frob"}, 2, "dorvik: unknown command 'frob'"},
      {"dorvik", {"export", "GOOD", "--format", "xml"}, 2, "dorvik: unknown format 'xml'"},
      {"dorvik", {"count", "MISSING"}, 2, "no such database"},
      {"dorvik", {"check", "BROKEN"}, 2, "is not a contact database"},
      {"dorvik", {"export", "GOOD", "-o", "GOOD.IX"}, 2, "GOOD.IX is a file of the database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + testing::PrintToString(c.args));
    Ended ended = Program(c.program, dir_.path(), c.args);
    EXPECT_EQ(ended.code, c.code) << ended.out;
    EXPECT_NE(ended.err.find(c.err), std::string::npos) << ended.err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "OUT.DAT"));
  // The screens keep their messages; "?" is no mistake.
  Ended none = Program("zemtro", dir_.path(), {"MISSING", "OUT"});
  EXPECT_TRUE(none.out.ends_with("ERROR: does not exist or is not a NUBRIX file.\n"));
  EXPECT_EQ(Program("zemtro", dir_.path(), {"?"}).code, 0);
  EXPECT_EQ(Program("palquin", dir_.path(), {"?"}).code, 0);
  EXPECT_EQ(Program("palquin", dir_.path(), {"MASTER", "GOOD"}).code, 0);
}

// Standard output on a full device: the first line fails, the program says so on its
// error stream and ends with its failure code.
TEST_F(EdgesTest, AFullDeviceIsAFailure) {
  Convert("C");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {"zemtro", {"SAMPLE", "D"}, 1}, {"palquin", {"M", "C"}, 1},
      {"ssninit", {}, 101},           {"nubrix", {"dump", "SAMPLE"}, 2},
      {"dorvik", {"export", "C"}, 2}, {"dorvik", {"info", "C"}, 2},
      {"zemtro", {"--help"}, 1},      {"dorvik", {"--version"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + testing::PrintToString(c.args));
    Ended ended = Program(c.program, dir_.path(), c.args, OutputTo("/dev/full"));
    EXPECT_EQ(ended.code, c.code);
    EXPECT_EQ(ended.err, c.program + ": standard output: No space left on device\n");
  }
  EXPECT_EQ(ModifiedMark(dir_ / "C.DAT"), 0);
}

// A reader that goes away after a part of the output: the program ends quietly by the
// pipe signal, as `| head` expects, and leaves no database open or marked.
TEST_F(EdgesTest, AReaderThatGoesAwayEndsTheProgramQuietly) {
  Convert("C");
  Source("BIG", 3000);
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string database;  // whose modified mark must be clear after the end
  };
  const Case cases[] = {
      {"zemtro", {"BIG", "D"}, "D.DAT"},
      {"palquin", {"M", "C", "D"}, "M.DAT"},
      {"nubrix", {"dump", "BIG"}, ""},
      {"dorvik", {"export", "C"}, "C.DAT"},
      {"dorvik", {"keys", "C", "1"}, "C.DAT"},
      {"dorvik", {"export", "C", "-o", "/dev/stdout"}, "C.DAT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + testing::PrintToString(c.args));
    Ended ended = Program(c.program, dir_.path(), c.args, ReaderLeavesAfter(2000));
    EXPECT_EQ(ended.signal, SIGPIPE) << ended.code << " " << ended.err;
    EXPECT_EQ(ended.err, "");
    if (!c.database.empty()) {
      EXPECT_EQ(ModifiedMark(dir_ / c.database), 0);
    }
  }
  // What the conversion and the merge added before they ended is sound.
  for (const char* database : {"D", "M"}) {
    Ended check = Program("dorvik", dir_.path(), {"check", database});
    EXPECT_EQ(check.code, 0) << check.out << check.err;
  }
}

// The console writes a run without a fault makes, counted in the child and written to
// writes.txt in its folder when it ends.
platform::FaultPlatform* counted = nullptr;
void ReportConsoleWrites() {
  WriteWholeFile("writes.txt", std::to_string(counted->ConsoleWrites()));
}

// Standard output failing at every write of a run in turn (a full disk from that write
// on, the last line included): each run ends with code 1 and the reason, never as a
// success, and the database it wrote is closed, its modified mark clear, and sound.
TEST_F(EdgesTest, OutputThatFailsAtAnyWriteFailsTheRun) {
  Source("SRC", 700);
  Convert("C");
  struct Case {
    std::string program;
    std::function<void()> start;
    std::function<void()> run;
    std::string database;
  };
  const Case cases[] = {
      {"zemtro", StartConverterModules,
       [] {
         RunConverter(std::vector<std::string>{"SRC", "D"});
       },
       "D"},
      {"palquin", StartMergerModules,
       [] {
         RunMerger(std::vector<std::string>{"M", "C"});
       },
       "M"},
  };
  for (const Case& c : cases) {
    auto fresh = [&] {
      for (const char* ext : {".DAT", ".IX", ".DIA"}) fs::remove(dir_ / (c.database + ext));
    };
    fresh();
    program_test::ProgramRun clean = program_test::ProgramWithFaults(
        c.start, c.run, dir_.path(), [](platform::FaultPlatform& f) {
          counted = &f;
          std::atexit(ReportConsoleWrites);
        });
    ASSERT_EQ(clean.code, 0) << clean.output.substr(0, 300);
    const int writes = std::stoi(ReadWholeFile(dir_ / "writes.txt"));
    ASSERT_GT(writes, 20);
    for (int n : {1, 2, 3, writes / 4, writes / 2, writes - 1, writes}) {
      SCOPED_TRACE(c.program + ", output fails from write " + std::to_string(n) + " of " +
                   std::to_string(writes));
      fresh();
      program_test::ProgramRun run = program_test::ProgramWithFaults(
          c.start, c.run, dir_.path(), [n](platform::FaultPlatform& f) { f.FailConsoleFrom(n); });
      EXPECT_EQ(run.code, 1);
      EXPECT_TRUE(run.output.ends_with(c.program + ": standard output: No space left on device\n"))
          << run.output.substr(run.output.size() > 300 ? run.output.size() - 300 : 0);
      if (fs::exists(dir_ / (c.database + ".DAT"))) {
        EXPECT_EQ(ModifiedMark(dir_ / (c.database + ".DAT")), 0);
        Ended check = Program("dorvik", dir_.path(), {"check", c.database});
        EXPECT_EQ(check.code, 0) << check.out << check.err;
      }
    }
  }
}

// The records-left line counts from the records to convert down to 0: 20 records show
// 20, 10 and 0; 25 show 25, 15, 5 and, after the last record, 0.
TEST_F(EdgesTest, RecordsLeftCountsDownToNothing) {
  for (int count : {20, 25}) {
    SCOPED_TRACE(count);
    Source("S" + std::to_string(count), count);
    Ended ended = Program("zemtro", dir_.path(), {"S" + std::to_string(count), "DB"});
    ASSERT_EQ(ended.code, 0) << ended.err;
    std::vector<int> shown;
    for (size_t at = 0; (at = ended.out.find("\rRecords left: ", at)) != std::string::npos;) {
      at += 15;
      shown.push_back(std::stoi(ended.out.substr(at)));
    }
    const std::vector<int> expected =
        count == 20 ? std::vector<int>{20, 10, 0} : std::vector<int>{25, 15, 5, 0};
    EXPECT_EQ(shown, expected);
    EXPECT_NE(ended.out.find("\rTotal records processed: " + std::to_string(count) + " "),
              std::string::npos);
  }
}

// The tools' progress: none on a pipe, where the output holds the results only; on a
// terminal it is shown on the error stream, unless -q or --quiet asks for none.
TEST_F(EdgesTest, ProgressOnlyOnATerminalAndNeverWhenQuiet) {
  Convert("C");
  const std::string result =
      "Rebuilt C.DAT: 301 records, 5 keys; 0 records left out, 0 removed as duplicates\n";
  Ended piped = Program("dorvik", dir_.path(), {"rebuild", "C"});
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out, result);
  EXPECT_EQ(piped.err, "");
  Ended watched = Program("dorvik", dir_.path(), {"rebuild", "C"}, ErrorOnTerminal());
  ASSERT_EQ(watched.code, 0) << watched.err;
  EXPECT_EQ(watched.out, result);
  EXPECT_NE(watched.err.find("\rREBUILDING Dorvik indexes.  Key -> 5  Read -> 300  Written -> 300"),
            std::string::npos)
      << watched.err;
  for (const char* quiet : {"-q", "--quiet"}) {
    Ended silent = Program("dorvik", dir_.path(), {quiet, "rebuild", "C"}, ErrorOnTerminal());
    EXPECT_EQ(silent.code, 0);
    EXPECT_EQ(silent.out, result);
    EXPECT_EQ(silent.err, "");
  }
  Ended exported = Program("dorvik", dir_.path(), {"export", "C"}, ErrorOnTerminal());
  EXPECT_EQ(exported.code, 0);
  EXPECT_NE(exported.err.find("\rexport: 0 of 301 contacts"), std::string::npos);
  EXPECT_EQ(exported.out, Program("dorvik", dir_.path(), {"export", "C"}).out);
  EXPECT_EQ(exported.out.find("export:"), std::string::npos);
}

// export -o FILE: the whole export, or FILE as it was. A file that cannot grow fails the
// export at every point: FILE keeps its bytes and no temporary file is left.
TEST_F(EdgesTest, AnExportToAFileIsWholeOrNotThere) {
  Convert("C");
  Ended to_stdout = Program("dorvik", dir_.path(), {"export", "C"});
  ASSERT_EQ(to_stdout.code, 0);
  Ended to_file = Program("dorvik", dir_.path(), {"export", "C", "-o", "out.csv"});
  ASSERT_EQ(to_file.code, 0) << to_file.err;
  EXPECT_EQ(to_file.out, "");
  EXPECT_EQ(ReadWholeFile(dir_ / "out.csv"), to_stdout.out);
  const std::map<std::string, std::string> before = Snapshot(dir_.path());
  WriteWholeFile(dir_ / "out.csv", "the export before\n");
  const size_t size = to_stdout.out.size();
  for (rlim_t limit : {rlim_t{0}, rlim_t{100}, rlim_t{65536}, rlim_t{size - 1}}) {
    SCOPED_TRACE(limit);
    Ended cut =
        Program("dorvik", dir_.path(), {"export", "C", "--output=out.csv"}, FilesUpTo(limit));
    EXPECT_EQ(cut.code, 2);
    EXPECT_EQ(cut.err, "dorvik: out.csv: File too large; the export was not written\n");
    EXPECT_EQ(ReadWholeFile(dir_ / "out.csv"), "the export before\n");
    std::map<std::string, std::string> now = Snapshot(dir_.path());
    now.erase("out.csv");
    std::map<std::string, std::string> expected = before;
    expected.erase("out.csv");
    EXPECT_TRUE(now == expected) << "a file was left or changed";
  }
}

// A file-size limit (ulimit -f) is a full disk to the programs: they ignore the signal
// that comes with it, report the short write and close their databases properly.
TEST_F(EdgesTest, AFileSizeLimitIsAFullDiskNotAKill) {
  Convert("C");
  Source("BIG", 300);
  How limited = FilesUpTo(20000);
  limited.size_signal = true;
  Ended zemtro = Program("zemtro", dir_.path(), {"BIG", "D"}, limited);
  EXPECT_EQ(zemtro.code, 1);
  EXPECT_NE(zemtro.err.find("(the disk is full)"), std::string::npos) << zemtro.err;
  Ended check = Program("dorvik", dir_.path(), {"check", "D"});
  EXPECT_EQ(check.code, 0) << check.out << check.err;
  How cut = FilesUpTo(100);
  cut.size_signal = true;
  Ended export_cut = Program("dorvik", dir_.path(), {"export", "C", "-o", "out.csv"}, cut);
  EXPECT_EQ(export_cut.code, 2);
  EXPECT_EQ(export_cut.err, "dorvik: out.csv: File too large; the export was not written\n");
}

}  // namespace
}  // namespace dorvik
