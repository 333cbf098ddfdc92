// Several programs of the suite on one contact database at once, as real processes on
// real locks: programs started together on a database that does not exist yet, a station
// stopped inside a change, programs waiting for one that is killed, readers during a
// networked merge, and what a wait costs and where it ends. A file or folder that cannot
// be used fails at once.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/platform.h"
#include "platform/test_support.h"
#include "testing/running_program.h"
#include "testing/shared_use_support.h"

namespace dorvik {
namespace {

namespace fs = std::filesystem;
using shared_use::ContactName;
using shared_use::Finished;
using shared_use::Reading;
using shared_use::RunToEnd;
using testing_support::ChildProcess;
using testing_support::RunningProgram;
using testing_support::TempDir;

const shared_use::Programs kPrograms{DORVIK_ZEMTRO_PATH, DORVIK_PALQUIN_PATH, DORVIK_TOOL_PATH,
                                     DORVIK_NUBRIX_PATH};

using Environment = std::map<std::string, std::string>;
const Environment kNoNetwork{{"DORVIK_NETWORK", ""}};
const Environment kNetwork{{"DORVIK_NETWORK", "2"}};

Environment With(Environment environment, const std::string& name, const std::string& value) {
  environment[name] = value;
  return environment;
}

class SharedUseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = dir_ / "STATIONS";
    network_ = With(kNetwork, "DORVIK_STATION_REGISTRY", registry_);
  }
  std::string Path(const std::string& name) const { return dir_ / name; }
  std::unique_ptr<RunningProgram> Start(const std::string& program,
                                        const std::vector<std::string>& parameters,
                                        const Environment& environment) {
    const std::string tag = "p" + std::to_string(++started_);
    return std::make_unique<RunningProgram>(program, dir_.path(), parameters, environment,
                                            tag + ".out", tag + ".err");
  }
  // Waits until the program's output holds text (or it ended, or a minute passed).
  static bool WaitForOutput(RunningProgram& program, const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      if (program.Output().find(text) != std::string::npos) return true;
      if (program.Ended()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // The database checks sound and holds each contact of every run in runs exactly once,
  // and those of every run in partial (killed runs) at most once.
  void ExpectContacts(const std::string& name, const std::map<std::string, int>& runs,
                      const std::map<std::string, int>& partial = {}) {
    Reading reading = shared_use::ReadDatabase(kPrograms, dir_.path(), name);
    EXPECT_EQ(reading.check_code, 0) << reading.check_report;
    for (const auto& [run, count] : runs) {
      for (int i = 0; i < count; ++i) {
        ASSERT_EQ(reading.names[ContactName(run, i)], 1) << ContactName(run, i);
      }
    }
    for (const auto& [run, count] : partial) {
      for (int i = 0; i < count; ++i) EXPECT_LE(reading.names[ContactName(run, i)], 1);
    }
  }

  TempDir dir_;
  std::string registry_;
  Environment network_;
  int started_ = 0;
};

// Several programs started at once on a master that does not exist yet: one makes it
// (under the store's hold), the others wait for it and then add to what it made. Four
// mergers and four conversions, each with and without a network, three times over.
TEST_F(SharedUseTest, ProgramsStartedTogetherOnAMissingDatabase) {
  constexpr int kPrograms4 = 4;
  constexpr int kContacts = 20;
  for (int p = 0; p < kPrograms4; ++p) {
    const std::string run = "S" + std::to_string(p);
    ASSERT_TRUE(shared_use::MakeDatabase(kPrograms, dir_.path(), run, run, kContacts));
    ASSERT_TRUE(
        shared_use::MakeSource(kPrograms, dir_.path(), "Z" + std::to_string(p), run, kContacts));
  }
  struct Case {
    const char* what;
    bool merger;
    bool network;
  };
  for (const Case& c : {Case{"palquin", true, false}, Case{"palquin, network", true, true},
                        Case{"zemtro", false, false}, Case{"zemtro, network", false, true}}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      const std::string master = "M" + std::to_string(started_);
      std::vector<std::unique_ptr<RunningProgram>> programs;
      for (int p = 0; p < kPrograms4; ++p) {
        const std::string n = std::to_string(p);
        programs.push_back(
            c.merger
                ? Start(kPrograms.palquin, {master, "S" + n}, c.network ? network_ : kNoNetwork)
                : Start(kPrograms.zemtro, {"Z" + n, master}, c.network ? network_ : kNoNetwork));
      }
      std::map<std::string, int> runs;
      for (int p = 0; p < kPrograms4; ++p) {
        RunningProgram& program = *programs[static_cast<size_t>(p)];
        EXPECT_EQ(program.Wait(), 0) << program.Output() << program.ErrorOutput();
        runs["S" + std::to_string(p)] = kContacts;
      }
      ExpectContacts(master, runs);
      if (HasFailure()) return;
    }
  }
}

// With a network, a station stopped inside a change leaves the modified mark set. A
// station that starts while the stopped one still has the database open waits (the change
// may be live); once it is alone (the other killed) it repairs the database and merges.
TEST_F(SharedUseTest, AStationLeftInsideAChangeIsRepairedByTheNextOneAlone) {
  ASSERT_TRUE(shared_use::MakeDatabase(kPrograms, dir_.path(), "BIG", "A", 3000));
  ASSERT_TRUE(shared_use::MakeDatabase(kPrograms, dir_.path(), "SMALL", "B", 30));
  ASSERT_TRUE(shared_use::MakeDatabase(kPrograms, dir_.path(), "M", "M", 10));
  auto stopped = Start(kPrograms.palquin, {"M", "BIG"}, network_);
  ASSERT_TRUE(WaitForOutput(*stopped, "Records left: 2")) << stopped->Output();
  stopped->Signal(SIGSTOP);
  // The state a kill inside a change leaves: the modified mark set.
  std::string data = testing_support::ReadWholeFile(Path("M.DAT"));
  data[20] = 1;
  testing_support::WriteWholeFile(Path("M.DAT"), data);
  auto next = Start(kPrograms.palquin, {"M", "SMALL"}, network_);
  ASSERT_TRUE(WaitForOutput(*next, "Database is in use by another program; waiting..."))
      << next->Output() << next->ErrorOutput();
  EXPECT_FALSE(next->WaitFor(2)) << "it did not wait: " << next->Output();
  stopped->Signal(SIGKILL);
  EXPECT_EQ(stopped->Wait(), -SIGKILL);
  EXPECT_EQ(next->Wait(), 0) << next->Output() << next->ErrorOutput();
  EXPECT_NE(next->Output().find("REBUILDING"), std::string::npos) << next->Output();
  ExpectContacts("M", {{"M", 10}, {"B", 30}}, {{"A", 3000}});
}

// Without a network, programs waiting for a database that another program holds go on
// when the holder is killed in the middle of a merge: one repairs it, the other waits for
// that, and both merge everything.
TEST_F(SharedUseTest, WaitersGoOnWhenTheHolderIsKilled) {
  ASSERT_TRUE(shared_use::MakeDatabase(kPrograms, dir_.path(), "BIG", "A", 3000));
  ASSERT_TRUE(shared_use::MakeDatabase(kPrograms, dir_.path(), "ONE", "B", 30));
  ASSERT_TRUE(shared_use::MakeDatabase(kPrograms, dir_.path(), "TWO", "C", 30));
  ASSERT_TRUE(shared_use::MakeDatabase(kPrograms, dir_.path(), "M", "M", 10));
  auto holder = Start(kPrograms.palquin, {"M", "BIG"}, kNoNetwork);
  ASSERT_TRUE(WaitForOutput(*holder, "Records left: 2")) << holder->Output();
  auto one = Start(kPrograms.palquin, {"M", "ONE"}, kNoNetwork);
  auto two = Start(kPrograms.zemtro, {"TWO_SRC", "M"}, kNoNetwork);
  ASSERT_TRUE(WaitForOutput(*one, "waiting...")) << one->Output();
  ASSERT_TRUE(WaitForOutput(*two, "waiting...")) << two->Output();
  holder->Signal(SIGKILL);
  EXPECT_EQ(holder->Wait(), -SIGKILL);
  EXPECT_EQ(one->Wait(), 0) << one->Output() << one->ErrorOutput();
  EXPECT_EQ(two->Wait(), 0) << two->Output() << two->ErrorOutput();
  ExpectContacts("M", {{"M", 10}, {"B", 30}, {"C", 30}}, {{"A", 3000}});
}

// dorvik's read commands during a networked merge read what every station left at its
// last unlock, or refuse with exit code 2: never a report of damage that is not there.
TEST_F(SharedUseTest, ReadersDuringANetworkedMergeNeverReportFalseDamage) {
  ASSERT_TRUE(shared_use::MakeDatabase(kPrograms, dir_.path(), "BIG", "A", 2000));
  ASSERT_TRUE(shared_use::MakeDatabase(kPrograms, dir_.path(), "M", "M", 10));
  auto merger = Start(kPrograms.palquin, {"M", "BIG"}, network_);
  ASSERT_TRUE(WaitForOutput(*merger, "Records left: 1")) << merger->Output();
  std::map<int, int> codes;
  int reads = 0;
  while (!merger->Ended() || reads == 0) {
    const char* command = reads % 3 == 0 ? "check" : reads % 3 == 1 ? "count" : "export";
    Finished read = RunToEnd(kPrograms.dorvik, dir_.path(), {command, "M"}, network_);
    ++codes[read.code];
    EXPECT_TRUE(read.code == 0 || read.code == 2) << command << ": " << read.err;
    ++reads;
  }
  EXPECT_GT(codes[0], 0) << "no read got through";
  EXPECT_EQ(merger->Wait(), 0) << merger->Output() << merger->ErrorOutput();
  RecordProperty("reads", reads);
  RecordProperty("refused", codes[2]);
  ExpectContacts("M", {{"M", 10}, {"A", 2000}});
}

// A program that holds a lock region of the dialog file, as a station in a change does.
std::unique_ptr<ChildProcess> HoldRegion(const std::string& dialog, int64_t offset) {
  return std::make_unique<ChildProcess>([dialog, offset] {
    platform::Handle handle = platform::kNoHandle;
    if (platform::Os().Open(dialog, platform::ShareMode::kDenyNone, &handle) != platform::kDosOk) {
      return 1;
    }
    return platform::Os().LockRegion(handle, offset, 1) == platform::kDosOk ? 0 : 2;
  });
}

// Every wait is bounded, ends with its message, and sleeps: a waiting program uses next
// to no CPU.
TEST_F(SharedUseTest, EachWaitEndsWithItsMessageAndUsesNextToNoCpu) {
  ASSERT_TRUE(shared_use::MakeDatabase(kPrograms, dir_.path(), "M", "M", 10));
  ASSERT_TRUE(shared_use::MakeDatabase(kPrograms, dir_.path(), "BIG", "A", 2000));
  ASSERT_TRUE(shared_use::MakeDatabase(kPrograms, dir_.path(), "X", "X", 5));
  ASSERT_TRUE(shared_use::MakeSource(kPrograms, dir_.path(), "SRC", "S", 5));
  const std::string wait = "4";
  const std::string gave_up = "gave up after waiting 4 seconds";
  struct Case {
    const char* what;
    bool network;
    int64_t held_region;  // -1: the whole database, held by a stopped program of its own
    std::string program;
    std::vector<std::string> parameters;
    int code;
    std::string out_part;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {"zemtro at its open",
       false,
       -1,
       kPrograms.zemtro,
       {"SRC", "M"},
       1,
       "ERROR: invalid filename or is not an ZEMTRO file.\n",
       gave_up},
      {"palquin at its open",
       false,
       -1,
       kPrograms.palquin,
       {"M", "X"},
       1,
       "PALQUIN ABORTED: Reason code 1\n",
       gave_up},
      {"palquin at the gate",
       true,
       0,
       kPrograms.palquin,
       {"M", "X"},
       1,
       "PALQUIN ABORTED: Reason code 1\n",
       gave_up},
      // Station 9's flag set held: the open goes through, the write lock does not.
      {"palquin for the write lock",
       true,
       3 + 9,
       kPrograms.palquin,
       {"M", "X"},
       1,  // not merged whole: the exit code says so
       "ERROR: Read or write failed\n",
       gave_up},
      {"dorvik check",
       true,
       0,
       kPrograms.dorvik,
       {"check", "M"},
       2,
       "",
       "another program kept changing the database for 4 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<RunningProgram> holding;
    std::unique_ptr<ChildProcess> region;
    if (c.held_region < 0) {
      holding = Start(kPrograms.palquin, {"M", "BIG"}, kNoNetwork);
      ASSERT_TRUE(WaitForOutput(*holding, "Records left: 1")) << holding->Output();
      holding->Signal(SIGSTOP);
    } else {
      // A dialog file as the stations leave it, then the region held.
      ASSERT_EQ(RunToEnd(kPrograms.palquin, dir_.path(), {"M", "X"}, network_).code, 0);
      region = HoldRegion(Path("M.DIA"), c.held_region);
      region->WaitReady();
    }
    auto waiting = Start(c.program, c.parameters,
                         With(c.network ? network_ : kNoNetwork, "DORVIK_WAIT_SECONDS", wait));
    EXPECT_EQ(waiting->Wait(), c.code) << waiting->Output() << waiting->ErrorOutput();
    EXPECT_NE(waiting->Output().find(c.out_part), std::string::npos) << waiting->Output();
    EXPECT_NE(waiting->ErrorOutput().find(c.err_part), std::string::npos) << waiting->ErrorOutput();
    EXPECT_GE(waiting->wall_seconds(), 4.0);
    EXPECT_LT(waiting->cpu_seconds(), 0.05 * waiting->wall_seconds())
        << waiting->cpu_seconds() << " s of CPU in " << waiting->wall_seconds() << " s";
    if (holding) {
      holding->Signal(SIGKILL);
      holding->Wait();
      // The killed holder's database is repaired by the next program that opens it.
      EXPECT_EQ(RunToEnd(kPrograms.palquin, dir_.path(), {"M", "X"}, kNoNetwork).code, 0);
    }
    if (region) {
      EXPECT_EQ(region->Wait(), 0);
    }
  }
}

// A file or folder that cannot be used is not "in use": the open fails at once with the
// open-failure message, and the cause with the path on standard error; nothing changes.
TEST_F(SharedUseTest, AnUnusableFileFailsAtOnceWithItsCause) {
  ASSERT_TRUE(shared_use::MakeDatabase(kPrograms, dir_.path(), "M", "M", 10));
  ASSERT_TRUE(shared_use::MakeDatabase(kPrograms, dir_.path(), "X", "X", 5));
  ASSERT_TRUE(shared_use::MakeSource(kPrograms, dir_.path(), "SRC", "S", 5));
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string name;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"a folder named NAME.DAT", [&] { fs::create_directory(Path("D.DAT")); }, "D",
       "D.DAT: is a directory"},
      {"a data file without permissions", [&] { ::chmod(Path("M.DAT").c_str(), 0); }, "M",
       "M.DAT: permission denied"},
      {"an index file without permissions",
       [&] {
         ::chmod(Path("M.DAT").c_str(), 0644);
         ::chmod(Path("M.IX").c_str(), 0);
       },
       "M", "M.IX: permission denied"},
      {"a folder that does not exist", [] {}, "nowhere/M", "nowhere: no such folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    std::map<std::string, std::string> before;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.is_regular_file())
        before[entry.path().filename()] = testing_support::ReadWholeFile(entry.path());
    }
    for (bool merger : {false, true}) {
      auto started = std::chrono::steady_clock::now();
      Finished run = merger ? RunToEnd(kPrograms.palquin, dir_.path(), {c.name, "X"})
                            : RunToEnd(kPrograms.zemtro, dir_.path(), {"SRC", c.name});
      double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      EXPECT_EQ(run.code, 1) << run.out;
      EXPECT_LT(seconds, 10.0);
      EXPECT_EQ(run.out.find("waiting"), std::string::npos) << run.out;
      EXPECT_TRUE(run.out.ends_with(merger ? "PALQUIN ABORTED: Reason code 1\n"
                                           : "ERROR: invalid filename or is not an ZEMTRO file.\n"))
          << run.out;
      EXPECT_NE(run.err.find(c.cause), std::string::npos) << run.err;
    }
    std::map<std::string, std::string> after;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.is_regular_file())
        after[entry.path().filename()] = testing_support::ReadWholeFile(entry.path());
    }
    EXPECT_EQ(after, before);
  }
}

}  // namespace
}  // namespace dorvik
