// palquin as a real program: help screen, merges checked contact by contact and key by
// key through the engine, the counts, the progress lines, and the mends.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "apps/merger/merger_run.h"
#include "contacts/contact_database.h"
#include "contacts/contact_keys.h"
#include "contacts/contact_object.h"
#include "engine/base/status.h"
#include "engine/pager/page_pool.h"
#include "engine/records/section_buffer.h"
#include "engine/shared/shared_store.h"
#include "engine/shared/startup.h"
#include "engine/store/store.h"
#include "engine/store/store_check.h"
#include "gtest/gtest.h"
#include "platform/fault_platform.h"
#include "platform/test_support.h"
#include "testing/program_test_support.h"

namespace dorvik {
namespace {

using namespace program_test;  // NOLINT
using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;
namespace fs = std::filesystem;

ProgramRun Palquin(const std::string& dir, const std::vector<std::string>& parameters) {
  return RunProgram(DORVIK_PALQUIN_PATH, dir, parameters);
}

ProgramRun Zemtro(const std::string& dir, const std::vector<std::string>& parameters) {
  return RunProgram(DORVIK_ZEMTRO_PATH, dir, parameters);
}

class PalquinTest : public ProgramTest {
 protected:
  // A contact database NAME converted from a generated source of count records.
  std::vector<std::string> Converted(const std::string& name, int count, unsigned seed) {
    MakeSource(DORVIK_NUBRIX_PATH, dir_.path(), name + "_SRC", count, seed);
    ProgramRun run = Zemtro(dir_.path(), {name + "_SRC", name});
    EXPECT_EQ(run.code, 0) << run.output;
    return ExpectedContacts(dir_ / (name + "_SRC"));
  }
  TempDir dir_;
};

std::string Banner() {
  return std::string(kMergerBanner) + "\n";
}

// No parameter, "?" and an empty parameter 2 show the help screen after the banner.
TEST_F(PalquinTest, HelpScreen) {
  std::string help;
  for (const std::string& line : MergerHelpLines()) help += "  " + line + "\n";
  ASSERT_EQ(MergerHelpLines().size(), 17u);
  EXPECT_EQ(MergerHelpLines()[11].substr(0, 15), std::string(15, ' '));
  EXPECT_NE(MergerHelpLines()[11].find("\u2554"), std::string::npos);  // ╔ on a pipe too
  for (const std::vector<std::string>& parameters :
       {std::vector<std::string>{}, {"?"}, {"MASTER"}, {"MASTER", ""}}) {
    ProgramRun run = Palquin(dir_.path(), parameters);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.output, Banner() + help);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "MASTER.DAT"));
}

// A new master and merge databases of 25 and 300 records, a missing one (never made: a
// misspelt name leaves no empty database behind) and a damaged one, in one run: the master ends
// with exactly every record of each, every key right, the checker clean and no dialog file left;
// the console shows the counts and the progress lines at 20 and 10 left for the 25-record database.
// NONE did not exist: it is made empty as the screen says, a line on the error stream tells that it
// added nothing, and the exit code is 1, since not every database named was merged.
TEST_F(PalquinTest, MergesEveryRecordOfEveryDatabase) {
  std::vector<std::string> small = Converted("SMALL", 26, 1);  // 25 records: the count + 1 read
  std::vector<std::string> big = Converted("BIG", 301, 2);
  std::vector<std::string> hurt = Converted("HURT", 41, 3);
  std::string data = ReadWholeFile(dir_ / "HURT.DAT");
  data[20] = 1;  // not closed properly: rebuilt on the way
  WriteWholeFile(dir_ / "HURT.DAT", data);
  ASSERT_EQ(small.size(), 26u);
  ProgramRun run = Palquin(dir_.path(), {"MASTER", "SMALL", "NONE", "BIG", "HURT"});
  ASSERT_EQ(run.code, 1) << run.output;
  EXPECT_NE(run.output.find("palquin: NONE.DAT does not exist; nothing was made in its "
                            "place\n"),
            std::string::npos);
  const std::string master = dir_.path() + "/MASTER.DAT";
  std::string expected_start = Banner() + "\nCreated database " + master +
                               "\n\nMaster database contains 0 records right now...\n" +
                               "\nAppending records from SMALL\n";
  EXPECT_EQ(run.output.substr(0, expected_start.size()), expected_start);
  EXPECT_NE(run.output.find("ERROR: Could not open NONE\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "NONE.DAT"));
  EXPECT_NE(run.output.find("REBUILDING Dorvik indexes."), std::string::npos);
  // 26 records: lines at 20 and 10 left (not at 26, 25 or 0).
  size_t small_part = run.output.find("Appending records from SMALL");
  size_t none_part = run.output.find("Could not open NONE");
  std::string small_lines = run.output.substr(small_part, none_part - small_part);
  EXPECT_NE(small_lines.find("\rRecords left: 20 "), std::string::npos);
  EXPECT_NE(small_lines.find("\rRecords left: 10 "), std::string::npos);
  EXPECT_EQ(small_lines.find("\rRecords left: 26 "), std::string::npos);
  const size_t total = small.size() + big.size() + hurt.size();
  EXPECT_NE(run.output.find("\nMaster database contains " + std::to_string(total) +
                            " records right now...\nThanks for using PALQUIN!\n"),
            std::string::npos)
      << run.output.substr(run.output.size() - 200);
  std::vector<std::string> expected = small;
  expected.insert(expected.end(), big.begin(), big.end());
  expected.insert(expected.end(), hurt.begin(), hurt.end());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "MASTER.DIA"));
  EXPECT_EQ(ReadContacts(dir_ / "MASTER"), Sorted(expected));
  // A second run adds them all again to what the master had.
  ProgramRun again = Palquin(dir_.path(), {"MASTER", "SMALL"});
  ASSERT_EQ(again.code, 0);
  EXPECT_NE(again.output.find("Master database contains " + std::to_string(total) + " records"),
            std::string::npos);
  expected.insert(expected.end(), small.begin(), small.end());
  EXPECT_EQ(ReadContacts(dir_ / "MASTER"), Sorted(expected));
}

// The longest contact (a tail of 2640 bytes, 3017 bytes in 8 sections) is merged whole.
TEST_F(PalquinTest, TheLongestContactIsMergedWhole) {
  ContactHooks hooks{[](std::string_view, char) { return true; },
                     [](uint8_t) {},
                     1,
                     [] { return false; },
                     [](std::string_view, bool) {},
                     nullptr};
  std::string longest;
  {
    auto source = ContactDatabase::Open(dir_ / "LONG", true, hooks);
    ASSERT_NE(source, nullptr);
    ContactDatabase* db = source.get();
    std::vector<uint8_t> tail(2640, 0xE9);
    ContactTable staging(hooks);
    staging.Record().SetText(contact_field::kKeyText1, "Long");
    ASSERT_TRUE(staging.Record().SetTail(tail));
    ASSERT_TRUE(db->AddFrom(staging));
    longest.assign(staging.Record().Stored().begin(), staging.Record().Stored().end());
    ASSERT_EQ(longest.size(), 3017u);
  }
  ProgramRun run = Palquin(dir_.path(), {"MASTER", "LONG"});
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(ReadContacts(dir_ / "MASTER"), std::vector<std::string>{longest});
}

// The master named again among the databases to merge (in another spelling) is refused
// with an error line and skipped; the run goes on, and its exit code tells the refusal.
TEST_F(PalquinTest, TheMasterIsNeverMergedIntoItself) {
  std::vector<std::string> one = Converted("ONE", 21, 5);
  std::vector<std::string> two = Converted("TWO", 11, 6);
  ProgramRun first = Palquin(dir_.path(), {"ONE", "TWO"});
  ASSERT_EQ(first.code, 0);
  ProgramRun run = Palquin(dir_.path(), {"ONE", "./one.dat", "TWO"});
  ASSERT_EQ(run.code, 1) << run.output;
  EXPECT_NE(run.output.find("\n\aERROR: ./one.dat is the master database; it is not merged into "
                            "itself\n"),
            std::string::npos)
      << run.output;
  std::vector<std::string> expected = one;
  expected.insert(expected.end(), two.begin(), two.end());
  expected.insert(expected.end(), two.begin(), two.end());
  EXPECT_EQ(ReadContacts(dir_ / "ONE"), Sorted(expected));
}

// A database whose records cannot all be read ends its merge with "Read or write failed"
// and a line on the error stream that says which read failed; the records added before
// stay, the next database is merged all the same, and the exit code is 1.
TEST_F(PalquinTest, AFailedReadDoesNotStopTheNextDatabase) {
  std::vector<std::string> bad = Converted("BAD", 30, 7);
  std::vector<std::string> good = Converted("GOOD", 12, 8);
  std::string data = ReadWholeFile(dir_ / "BAD.DAT");
  for (int section = 1; section <= 30; ++section) {
    // Every record's length word larger than its section holds: a damaged chain.
    size_t trailer = static_cast<size_t>(section) * 384 + 384 - 6;
    data[trailer] = '\xFF';
    data[trailer + 1] = '\x7F';
  }
  WriteWholeFile(dir_ / "BAD.DAT", data);
  ProgramRun run = Palquin(dir_.path(), {"MASTER", "BAD", "GOOD"});
  ASSERT_EQ(run.code, 1) << run.output;
  size_t failed = run.output.find("\n\aERROR: Read or write failed\npalquin: reading BAD.DAT: ");
  size_t good_part = run.output.find("Appending records from GOOD");
  EXPECT_NE(failed, std::string::npos) << run.output;
  EXPECT_LT(failed, good_part);
  // Nothing of the damaged database was read, so nothing of it was added.
  EXPECT_EQ(ReadContacts(dir_ / "MASTER"), Sorted(good));
}

// The disk fills at points all through a merge of three databases, as a station of a
// network and alone. After a failed add the master may have to be repaired, and that
// repair fails on the same full disk: palquin stops with failure and a message, never a
// crash; the repair puts the files back (no saved file is left, the master is there);
// and the master either opens sound or asks to be rebuilt.
TEST_F(PalquinTest, AFullDiskAnywhereInAMergeEndsWithAMessageAndAMasterThatIsThere) {
  Converted("A", 40, 11);
  Converted("B", 40, 12);
  Converted("C", 40, 13);
  fs::create_directory(dir_ / "run");
  for (bool network : {true, false}) {
    for (int64_t space = 40000; space <= 130000; space += 15000) {
      SCOPED_TRACE(std::string(network ? "network, " : "alone, ") + std::to_string(space) +
                   " bytes of room");
      for (const char* name :
           {"MASTER.DAT", "MASTER.IX", "MASTER.DIA", "MASTER.SAV", "MASTER.IXS"}) {
        fs::remove(dir_ / ("run/" + std::string(name)));
      }
      for (const char* db : {"A", "B", "C"}) {
        for (const char* extension : {".DAT", ".IX"}) {
          const std::string file = std::string(db) + extension;
          fs::copy_file(dir_ / file, dir_ / ("run/" + file), fs::copy_options::overwrite_existing);
        }
      }
      const std::vector<std::string> parameters{"MASTER", "A", "B", "C"};
      ProgramRun run = ProgramWithFaults(
          StartMergerModules, [&] { RunMerger(parameters); }, dir_ / "run",
          [&](platform::FaultPlatform& f) {
            f.SetEnvironment("DORVIK_NETWORK", network ? "2" : "");
            f.SetRoomToGrow(space);
          });
      EXPECT_TRUE(run.code == 0 || run.code == 1) << run.output.substr(0, 2000);
      if (run.code == 1) {
        EXPECT_NE(run.output.find("\npalquin: "), std::string::npos) << run.output;  // why
      }
      EXPECT_EQ(run.output.find("contains -1 records"), std::string::npos) << run.output;
      EXPECT_FALSE(fs::exists(dir_ / "run/MASTER.SAV"));
      if (!fs::exists(dir_ / "run/MASTER.DAT")) continue;  // not even made
      RecordStore* store = nullptr;
      OpenStore(store, dir_ / "run/MASTER");
      if (StoreOk) {
        std::vector<std::string> problems = CheckStore(*store);
        EXPECT_TRUE(problems.empty()) << problems.front();
        CloseStore(store);
      } else {
        EXPECT_EQ(StoreError, kErrNotClosedProperly);
      }
      if (HasFailure()) return;
    }
  }
}

// Two merges into one master at once: without a network the second waits for the first
// to let the master go, then merges; the master holds every record of both, once.
// Without a network (the second waits for the first to let the master go) and as two
// stations of kind 2 (they take turns record by record); either way the master holds
// every record of both, once.
TEST_F(PalquinTest, TwoMergesIntoOneMasterAtOnce) {
  std::vector<std::string> first = Converted("FIRST", 1200, 9);
  std::vector<std::string> second = Converted("SECOND", 200, 10);
  for (bool stations : {false, true}) {
    SCOPED_TRACE(stations ? "stations of kind 2" : "no network");
    for (const char* file : {"MASTER.DAT", "MASTER.IX", "MASTER.DIA", "NONE.DAT", "NONE.IX"}) {
      std::filesystem::remove(dir_ / file);
    }
    const std::string program = stations
                                    ? "DORVIK_NETWORK=2 DORVIK_STATION_REGISTRY=" + dir_.path() +
                                          "/stations " + DORVIK_PALQUIN_PATH
                                    : std::string(DORVIK_PALQUIN_PATH);
    auto run_palquin = [&](const std::string& merge) {
      std::string command =
          "cd " + Quote(dir_.path()) + " && " + program + " MASTER " + merge + " 2>&1 </dev/null";
      ProgramRun run;
      // The test runs a program it built, through a shell, with paths it quoted itself.
      FILE* pipe = ::popen(command.c_str(), "r");  // NOLINT(cert-env33-c)
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
      int status = ::pclose(pipe);
      run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return run;
    };
    ASSERT_EQ(run_palquin("NONE").code, 1);  // the master exists (NONE was only made)
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(run_palquin("FIRST").code);
    ::usleep(30000);
    ProgramRun run = run_palquin("SECOND");
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(run.code, 0) << run.output;
    std::vector<std::string> expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    std::vector<std::string> found = ReadContacts(dir_ / "MASTER");
    EXPECT_TRUE(found == Sorted(expected))
        << found.size() << " contacts, " << expected.size() << " expected";
  }
}

// The forces of the master's index file in a merge run inside a child process, read
// from the fault platform's log when the program ends.
int MasterIndexForces(const std::string& dir, const std::vector<std::string>& parameters) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    if (::chdir(dir.c_str()) != 0) ::_exit(120);
    EngineShutdown();
    FreeSectionBuffer();
    ReleasePagePool();
    static platform::FaultPlatform faults;
    static int report = out[1];
    platform::SetOs(&faults);
    faults.LogFileCalls(true);
    // Runs last, after every exit procedure of the program: counts and reports.
    std::atexit([] {
      int forces = 0;
      for (const auto& call : faults.FileCalls()) {
        if (call.op == platform::Op::kForce && call.path.ends_with("MASTER.IX")) ++forces;
      }
      std::string text = std::to_string(forces);
      ssize_t n = ::write(report, text.data(), text.size());
      (void)n;
    });
    StartMergerModules();
    RunMerger(parameters);
  }
  ::close(out[1]);
  std::string text;
  char buffer[64];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return text.empty() ? -1 : std::stoi(text);
}

// The master is flushed every 256 records, counted by records left, and after each
// database: a database of 300 records costs one flush more than one of 250.
TEST_F(PalquinTest, TheMasterIsFlushedEvery256RecordsLeft) {
  Converted("R300", 300, 11);
  Converted("R250", 250, 12);
  ASSERT_EQ(Palquin(dir_.path(), {"MASTER", "NONE"}).code, 1);  // NONE was only made
  const std::string master_data = ReadWholeFile(dir_ / "MASTER.DAT");
  const std::string master_index = ReadWholeFile(dir_ / "MASTER.IX");
  int with_300 = MasterIndexForces(dir_.path(), {"MASTER", "R300"});
  WriteWholeFile(dir_ / "MASTER.DAT", master_data);
  WriteWholeFile(dir_ / "MASTER.IX", master_index);
  int with_250 = MasterIndexForces(dir_.path(), {"MASTER", "R250"});
  ASSERT_GT(with_250, 0);
  EXPECT_EQ(with_300, with_250 + 1);
}

}  // namespace
}  // namespace dorvik
