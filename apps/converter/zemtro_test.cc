// zemtro as a real program: conversions checked contact by contact and key by key
// through the engine, the console bytes, the exit codes, the open loop and crashes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apps/common/screen_test_support.h"
#include "apps/converter/converter_run.h"
#include "apps/converter/record_mapping.h"
#include "contacts/contact_database.h"
#include "contacts/contact_keys.h"
#include "contacts/key_constants.h"
#include "engine/base/status.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "engine/records/section_buffer.h"
#include "engine/records/var_records.h"
#include "engine/shared/shared_store.h"
#include "engine/store/store.h"
#include "engine/store/store_check.h"
#include "gtest/gtest.h"
#include "platform/fault_platform.h"
#include "platform/heap.h"
#include "platform/test_support.h"
#include "source/source_database.h"
#include "testing/program_test_support.h"

namespace dorvik {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

using namespace program_test;  // NOLINT
using screen_test::ScreenOf;

ProgramRun Zemtro(const std::string& dir, const std::vector<std::string>& parameters) {
  return RunProgram(DORVIK_ZEMTRO_PATH, dir, parameters);
}

void CopySample(const std::string& dir, const std::string& name = "SAMPLE") {
  program_test::CopySample(DORVIK_SAMPLES, dir, name);
}

void MakeSource(const std::string& dir, const std::string& name, int count, unsigned seed) {
  program_test::MakeSource(DORVIK_NUBRIX_PATH, dir, name, count, seed);
}

class ZemtroTest : public ProgramTest {
 protected:
  TempDir dir_;
};

// The sample converted: every source record is a contact exactly once, byte for byte the
// mapping of its source record, every key holds exactly the contacts' key texts, the
// store is sound and the dialog file stays (networked shared use without a network).
TEST_F(ZemtroTest, TheSampleConvertsEveryRecord) {
  CopySample(dir_.path());
  ProgramRun run = Zemtro(dir_.path(), {"SAMPLE.DAT", "CONTACTS"});
  ASSERT_EQ(run.code, 0) << run.output;
  std::vector<std::string> expected = ExpectedContacts(dir_ / "SAMPLE");
  ASSERT_EQ(expected.size(), 301u);
  EXPECT_NE(run.output.find("Total records processed: 301" + std::string(10, ' ') + "\n"),
            std::string::npos)
      << run.output;
  EXPECT_TRUE(fs::exists(dir_ / "CONTACTS.DIA"));
  EXPECT_EQ(ReadContacts(dir_ / "CONTACTS"), Sorted(expected));
}

// The console bytes of a run on a pipe.
TEST_F(ZemtroTest, ConsoleBytesOfARun) {
  CopySample(dir_.path(), "cust");
  ProgramRun run = Zemtro(dir_.path(), {"cust", "out.Dat"});
  ASSERT_EQ(run.code, 0);
  std::string expected = std::string(kConverterBanner) +
                         "\nOpening cust...\nOpening out...\n\n"
                         "Created database " +
                         dir_.path() + "/out.DAT\n";
  // From the 301 records down to none left: the last line, after the 301st, says 0.
  for (int done = 0; done <= 300; done += 10) {
    expected += "\rRecords left: " + std::to_string(301 - done) + "   Time left: 00:00:00 ";
  }
  expected += "\rRecords left: 0   Time left: 00:00:00 ";
  expected +=
      "\rTotal records processed: 301          \nClosing NUBRIX file...\nClosing ZEMTRO "
      "file...\nThanks for using ZEMTRO!\n";
  // Time left depends on the clock: compare with the estimates blanked out.
  std::string output = run.output;
  for (size_t at = 0; (at = output.find("Time left: ", at)) != std::string::npos; at += 11) {
    output.replace(at + 11, 8, "00:00:00");
  }
  EXPECT_EQ(output, expected);
}

// Usage, a missing source, an unusable contact name: each its message, the line of
// detail on the error stream, and its exit code. "?" asks for the usage screen, which is
// no mistake: it ends with 0.
TEST_F(ZemtroTest, ExitCodesAndMessages) {
  CopySample(dir_.path());
  const std::string usage =
      "Command line syntax error.  Consult ZEMTRO manual for\ninstructions on using "
      "program.  Briefly, correct syntax\nis:    \"JOSTEL  nubrixfile  outputfile  [/S]\"\n\n";
  const struct {
    std::vector<std::string> parameters;
    int code;
    std::string tail;
  } cases[] = {
      {{"?", "X"}, 0, usage},
      {{"SAMPLE"}, 1, usage + "zemtro: the contact database is missing; try 'zemtro --help'\n"},
      {{},
       1,
       usage + "zemtro: the source and the contact database are missing; try 'zemtro --help'\n"},
      {{"NONE", "OUT"},
       1,
       "Opening NONE...\nERROR: does not exist or is not a NUBRIX file.\nzemtro: NONE.DAT: file "
       "not found (DOS error 2)\n"},
      {{"SAMPLE", ".hidden"},
       1,
       "Opening SAMPLE...\nOpening .hidden...\nERROR: invalid filename or is not an ZEMTRO "
       "file.\nzemtro: .hidden: not a database name (its last part is empty or starts with a "
       "dot)\n"},
  };
  for (const auto& c : cases) {
    ProgramRun run = Zemtro(dir_.path(), c.parameters);
    EXPECT_EQ(run.code, c.code) << run.output;
    EXPECT_EQ(run.output, std::string(kConverterBanner) + "\n" + c.tail);
  }
  EXPECT_FALSE(fs::exists(dir_ / ".DAT"));
  // A contact database given as the source: the source library's error screen, then a
  // line that says what its number means; nothing is made.
  ASSERT_EQ(Zemtro(dir_.path(), {"SAMPLE", "DB"}).code, 0);
  ProgramRun wrong = Zemtro(dir_.path(), {"DB", "OUT"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.output.find("Ledger Keyfile Error"), std::string::npos) << wrong.output;
  EXPECT_TRUE(wrong.output.ends_with(
      "zemtro: DB: its header is not that of a NUBRIX file (error 1003); the conversion "
      "stopped\n"))
      << wrong.output;
  EXPECT_FALSE(fs::exists(dir_ / "OUT.DAT"));
}

// A generated source of a few thousand records, deep index, accents, every kind of
// phone text; converted plain and with /S into two databases: the same contacts.
TEST_F(ZemtroTest, AGeneratedSourcePlainAndInSaveMode) {
  MakeSource(dir_.path(), "GEN", 3000, 11);
  std::vector<std::string> expected = Sorted(ExpectedContacts(dir_ / "GEN"));
  ASSERT_EQ(expected.size(), 3000u);
  ProgramRun plain = Zemtro(dir_.path(), {"GEN", "PLAIN"});
  ASSERT_EQ(plain.code, 0) << plain.output;
  ProgramRun saved = Zemtro(dir_.path(), {"GEN", "SAVED", "/S"});
  ASSERT_EQ(saved.code, 0) << saved.output;
  EXPECT_NE(saved.output.find("Auto save in effect for ZEMTRO file...\n"), std::string::npos);
  EXPECT_EQ(ReadContacts(dir_ / "PLAIN"), expected);
  EXPECT_EQ(ReadContacts(dir_ / "SAVED"), expected);
}

// The open loop: a database whose mark is set is rebuilt and then filled; a second
// conversion adds to it.
TEST_F(ZemtroTest, ADatabaseNotClosedProperlyIsRebuilt) {
  CopySample(dir_.path());
  ASSERT_EQ(Zemtro(dir_.path(), {"SAMPLE", "DB"}).code, 0);
  std::string data = ReadWholeFile(dir_ / "DB.DAT");
  data[20] = 1;  // as left by a program that stopped
  WriteWholeFile(dir_ / "DB.DAT", data);
  ProgramRun run = Zemtro(dir_.path(), {"SAMPLE", "DB"});
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_NE(run.output.find("REBUILDING Dorvik indexes."), std::string::npos);
  std::vector<std::string> once = ExpectedContacts(dir_ / "SAMPLE");
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(ReadContacts(dir_ / "DB"), Sorted(twice));
}

// Two conversions into one database at once: without a network the second waits for
// the first, then adds its own records; nothing is lost or doubled.
TEST_F(ZemtroTest, ASecondConversionWaitsForTheFirst) {
  MakeSource(dir_.path(), "BIG", 2500, 5);
  CopySample(dir_.path());
  ASSERT_EQ(Zemtro(dir_.path(), {"SAMPLE", "DB"}).code, 0);  // the database exists
  pid_t first = ::fork();
  if (first == 0) {
    std::string command = "cd " + Quote(dir_.path()) + " && " + Quote(DORVIK_ZEMTRO_PATH) +
                          " BIG DB >first.out 2>&1 </dev/null";
    // The test runs a program it built, through a shell, with paths it quoted itself.
    ::_exit(std::system(command.c_str()) == 0 ? 0 : 1);  // NOLINT(cert-env33-c)
  }
  // Start the second once the first holds the database.
  for (int i = 0; i < 200 && !fs::exists(dir_ / "first.out"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ProgramRun second = Zemtro(dir_.path(), {"SAMPLE", "DB"});
  int status = 0;
  ::waitpid(first, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0) << ReadWholeFile(dir_ / "first.out");
  ASSERT_EQ(second.code, 0) << second.output;
  std::vector<std::string> sample = ExpectedContacts(dir_ / "SAMPLE");
  std::vector<std::string> big = ExpectedContacts(dir_ / "BIG");
  std::vector<std::string> expected = sample;
  expected.insert(expected.end(), sample.begin(), sample.end());
  expected.insert(expected.end(), big.begin(), big.end());
  EXPECT_EQ(ReadContacts(dir_ / "DB"), Sorted(expected));
}

// Starts zemtro in dir and kills it (SIGKILL) as soon as its progress line shows at
// least kill_at records done, or, when kill_at is negative, as soon as file appears.
// Returns the records done last shown before the kill, or -1 when it ended by itself.
int32_t ZemtroKilled(const std::string& dir, const std::vector<std::string>& parameters,
                     int32_t total, int32_t kill_at, const std::string& file = "") {
  int out[2];
  if (::pipe(out) != 0) return -2;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    if (::chdir(dir.c_str()) != 0) ::_exit(120);
    std::vector<char*> argv{const_cast<char*>(DORVIK_ZEMTRO_PATH)};
    for (const std::string& p : parameters) argv.push_back(const_cast<char*>(p.c_str()));
    argv.push_back(nullptr);
    ::execv(DORVIK_ZEMTRO_PATH, argv.data());
    ::_exit(121);
  }
  ::close(out[1]);
  std::string output;
  int32_t seen = 0;
  bool killed = false;
  if (kill_at < 0) {
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    while (true) {
      if (fs::exists(dir + "/" + file)) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      char buffer[512];
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n == 0) break;
    }
  } else {
    char buffer[512];
    ssize_t n;
    while (!killed && (n = ::read(out[0], buffer, sizeof buffer)) > 0) {
      output.append(buffer, static_cast<size_t>(n));
      size_t at = output.rfind("Records left: ");
      if (at == std::string::npos) continue;
      size_t end = output.find(' ', at + 14);
      if (end == std::string::npos) continue;
      seen = total - std::stoi(output.substr(at + 14, end - at - 14));
      if (seen >= kill_at) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return killed && WIFSIGNALED(status) ? seen : -1;
}

// After a crash and a recovery: the store is sound, no contact appears twice, every
// contact is one of the expected ones, the first `guaranteed` of them (in source order)
// are there with all their keys, and at most `unfinished` contacts lack some keys.
void ExpectRecovered(const std::string& name, const std::vector<std::string>& expected,
                     size_t guaranteed, const std::string& extra, int unfinished) {
  RecordStore* store = nullptr;
  OpenSharedStore(store, name);
  ASSERT_TRUE(StoreOk) << StoreError;
  std::vector<std::string> problems = CheckStore(*store);
  EXPECT_TRUE(problems.empty()) << problems.front();
  const std::map<DataReference, std::set<std::pair<int, std::string>>> keys_of =
      KeysByReference(*store);
  std::set<std::string> allowed(expected.begin(), expected.end());
  allowed.insert(extra);
  std::map<std::string, bool> complete;  // contact -> has every key
  int incomplete = 0;
  for (const auto& [reference, keys] : keys_of) {
    std::string bytes(kMergerRecordSize, '\0');
    uint16_t count = 0;
    GetVarRecord(*store, reference, bytes.data(), &count);
    ASSERT_TRUE(StoreOk);
    bytes.resize(count);
    EXPECT_EQ(allowed.count(bytes), 1u) << "a contact that was never converted";
    EXPECT_EQ(complete.count(bytes), 0u) << "a contact twice";
    std::set<std::pair<int, std::string>> wanted;
    for (int k = 1; k <= store->key_count; ++k) {
      wanted.emplace(k, ContactKey(std::span<const uint8_t>(
                                       reinterpret_cast<const uint8_t*>(bytes.data()), count),
                                   k));
    }
    bool all = keys == wanted;
    if (!all) ++incomplete;
    complete[bytes] = all;
  }
  EXPECT_LE(incomplete, unfinished);
  for (size_t i = 0; i < guaranteed && i < expected.size(); ++i) {
    auto it = complete.find(expected[i]);
    EXPECT_TRUE(it != complete.end() && it->second) << "contact " << i << " lost";
  }
  EXPECT_TRUE(complete.count(extra) == 1 && complete[extra]) << "the recovery run's contact";
  CloseSharedStore(store);
}

// Conversions killed at many moments, plain and in save mode, and recoveries killed
// inside their rebuild (also right after the saved data file appears): the next run
// opens the database, which is sound and has lost nothing that was promised.
TEST_F(ZemtroTest, ConversionsKilledAtManyMomentsLoseNothingPromised) {
  MakeSource(dir_.path(), "SRC", 1500, 3);
  MakeSource(dir_.path(), "ONE", 1, 4);
  const std::vector<std::string> expected = ExpectedContacts(dir_ / "SRC");
  const std::string one = ExpectedContacts(dir_ / "ONE").at(0);
  // The progress line counts down from the records converted.
  const int32_t total = static_cast<int32_t>(expected.size());
  int kills = 0;
  for (bool save : {false, true}) {
    for (int point = 0; point < 12; ++point) {
      const int32_t kill_at = 40 + point * 120;
      SCOPED_TRACE((save ? "/S, kill at " : "plain, kill at ") + std::to_string(kill_at));
      fs::remove_all(dir_ / "db");
      fs::create_directory(dir_ / "db");
      for (const char* f : {"SRC.DAT", "SRC.IXN", "ONE.DAT", "ONE.IXN"}) {
        fs::copy_file(dir_ / f, dir_ / (std::string("db/") + f));
      }
      std::vector<std::string> parameters{"SRC", "DB"};
      if (save) parameters.push_back("/S");
      int32_t seen = ZemtroKilled(dir_ / "db", parameters, total, kill_at);
      if (seen < 0) continue;  // it ended first
      ++kills;
      // Plain: what the last flush (every 256 records) wrote; /S: every finished add.
      size_t guaranteed = save ? static_cast<size_t>(seen) : static_cast<size_t>(seen / 256 * 256);
      if (!save && point % 3 == 1) {
        // The recovery is killed inside its rebuild too: at a random moment, or right
        // after the saved data file appears.
        if (point == 4) {
          ZemtroKilled(dir_ / "db", {"ONE", "DB"}, 0, -1, "DB.SAV");
        } else {
          pid_t pid = ::fork();
          if (pid == 0) {
            if (::chdir((dir_ / "db").c_str()) != 0) ::_exit(1);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::execl(DORVIK_ZEMTRO_PATH, DORVIK_ZEMTRO_PATH, "ONE", "DB",
                    static_cast<char*>(nullptr));
            ::_exit(1);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2 + point));
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
        ++kills;
      }
      ProgramRun recovery = Zemtro(dir_ / "db", {"ONE", "DB"});
      ASSERT_EQ(recovery.code, 0) << recovery.output;
      // A contact is whole or absent: a rebuild gives a plain run's records every key,
      // and in save mode the record and its keys commit together.
      ExpectRecovered(dir_ / "db/DB", expected, guaranteed, one, 0);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GE(kills, 20);
}

// Save mode stopped by SIGKILL or SIGINT at random moments and when the data file has
// grown past chosen sizes (inside a contact's sections as often as not): the next run
// rolls back what the journal holds, every contact is whole or absent, and dorvik check
// finds the database clean.
TEST_F(ZemtroTest, SaveModeStoppedAnywhereLeavesWholeContacts) {
  MakeSource(dir_.path(), "SRC", 800, 11);
  MakeSource(dir_.path(), "ONE", 1, 4);
  const std::vector<std::string> expected = ExpectedContacts(dir_ / "SRC");
  const std::string one = ExpectedContacts(dir_ / "ONE").at(0);
  std::mt19937 random(25);
  int stopped = 0;
  for (int round = 0; round < 10; ++round) {
    const int signal = round % 2 == 0 ? SIGKILL : SIGINT;
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(dir_ / "db");
    fs::create_directory(dir_ / "db");
    for (const char* f : {"SRC.DAT", "SRC.IXN", "ONE.DAT", "ONE.IXN"}) {
      fs::copy_file(dir_ / f, dir_ / (std::string("db/") + f));
    }
    // By growth: a size that is no multiple of a section, reached inside some contact.
    const uintmax_t size = 384 * (20 + random() % 1500) + random() % 384;
    const int delay_ms = 5 + static_cast<int>(random() % 120);
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir((dir_ / "db").c_str()) != 0) ::_exit(1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl(DORVIK_ZEMTRO_PATH, DORVIK_ZEMTRO_PATH, "SRC", "DB", "/S",
              static_cast<char*>(nullptr));
      ::_exit(1);
    }
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    bool ended = false;
    while (!ended) {
      std::error_code error;
      uintmax_t now = fs::file_size(dir_ / "db/DB.DAT", error);
      bool due = round < 6 ? (!error && now >= size)
                           : std::chrono::steady_clock::now() - start >=
                                 std::chrono::milliseconds(delay_ms);
      if (due) {
        ::kill(pid, signal);
        break;
      }
      ended = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    if (!ended) ::waitpid(pid, &status, 0);
    // SIGKILL ends it where it is; SIGINT through its exit chain (code 130), between two
    // contacts. A run that ended first is no case.
    const bool killed = WIFSIGNALED(status);
    const bool interrupted = WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT;
    if (!killed && !interrupted) continue;
    ++stopped;
    ProgramRun recovery = Zemtro(dir_ / "db", {"ONE", "DB", "/S"});
    ASSERT_EQ(recovery.code, 0) << recovery.output;
    ProgramRun check = RunProgram(DORVIK_TOOL_PATH, dir_ / "db", {"check", "DB"});
    EXPECT_EQ(check.code, 0) << check.output;
    ExpectRecovered(dir_ / "db/DB", expected, 0, one, 0);
    if (HasFatalFailure()) return;
  }
  EXPECT_GE(stopped, 6);
}

// Runs the converter inside a child process with a fault-injecting platform set up by
// arrange; returns its exit code and its console output.
ProgramRun ConverterWithFaults(const std::string& dir, const std::vector<std::string>& parameters,
                               const std::function<void(platform::FaultPlatform&)>& arrange) {
  return ProgramWithFaults(
      StartConverterModules, [&] { RunConverter(parameters); }, dir, arrange);
}

// The exit codes the contact layer raises, and failures met on the way; none of them
// changes the contacts of the database.
TEST_F(ZemtroTest, FailuresOfTheRunEndWithTheirCodes) {
  CopySample(dir_.path());
  ASSERT_EQ(Zemtro(dir_.path(), {"SAMPLE", "DB"}).code, 0);  // the database exists
  const std::vector<std::string> contacts = ReadContacts(dir_ / "DB");
  struct Case {
    const char* what;
    std::function<void(platform::FaultPlatform&)> arrange;
    int code;
    std::string message;
  };
  const Case cases[] = {
      // The source library's cache fits, the page pool does not: the open fails.
      {"no page pool", [](platform::FaultPlatform&) { platform::SetHeapFigure(80000); }, 1,
       "Opening DB...\nERROR: invalid filename or is not an ZEMTRO file.\n"
       "zemtro: DB.DAT: error 10000 (no page pool: not enough memory)\n"},
      {"too many open files",
       [](platform::FaultPlatform& f) {
         // The dialog: the identity test reads the data and index files first.
         f.FailNth(platform::Op::kOpen, 5, platform::kDosTooManyOpenFiles);
       },
       6, "Opening DB...\nzemtro: DB.DAT: too many open files\n"},
      {"a contact that cannot be written (a full disk)",
       [](platform::FaultPlatform& f) { f.SetDiskSpace(0); }, 1,
       "Error occurred trying to write ZEMTRO record.\n"
       "zemtro: DB.DAT: error 10075 (the disk is full)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramRun run = ConverterWithFaults(dir_.path(), {"SAMPLE", "DB"}, c.arrange);
    EXPECT_EQ(run.code, c.code) << run.output.substr(0, 600);
    EXPECT_TRUE(run.output.ends_with(c.message)) << run.output.substr(0, 300);
    std::vector<std::string> now = ReadContacts(dir_ / "DB");
    EXPECT_TRUE(now == contacts) << now.size() << " contacts";
  }
}

// The same run on a terminal (a pseudo-terminal): the same bytes, the terminal turning
// each line end into carriage return and line feed.
TEST_F(ZemtroTest, ConsoleBytesOnATerminal) {
  CopySample(dir_.path());
  ProgramRun piped = Zemtro(dir_.path(), {"SAMPLE", "PIPED"});
  ASSERT_EQ(piped.code, 0);
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::string slave_name = ::ptsname(master);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int slave = ::open(slave_name.c_str(), O_RDWR);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (::chdir(dir_.path().c_str()) != 0) ::_exit(120);
    ::execl(DORVIK_ZEMTRO_PATH, DORVIK_ZEMTRO_PATH, "SAMPLE", "TERM", static_cast<char*>(nullptr));
    ::_exit(121);
  }
  std::string output;
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program has ended and closed the terminal
    output.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto normalise = [&](std::string text, const std::string& name) {
    for (size_t at = 0; (at = text.find("Time left: ", at)) != std::string::npos; at += 11) {
      text.replace(at + 11, 8, "00:00:00");
    }
    size_t at = text.find(name);
    while (at != std::string::npos) {
      text.replace(at, name.size(), "NAME");
      at = text.find(name);
    }
    return text;
  };
  std::string expected = normalise(piped.output, "PIPED");
  for (size_t at = 0; (at = expected.find('\n', at)) != std::string::npos; at += 2) {
    expected.replace(at, 1, "\r\n");
  }
  EXPECT_EQ(normalise(output, "TERM"), expected);
}

// The open loop: a database that reports damage other than "not closed properly" is
// reorganised after the question (answered yes, not shown); repairs that keep failing
// end the open after three; a later run takes the saved records over and loses nothing.
TEST_F(ZemtroTest, DamageIsReorganisedAndFailingRepairsAreBounded) {
  CopySample(dir_.path());
  MakeSource(dir_.path(), "ONE", 1, 4);
  ASSERT_EQ(Zemtro(dir_.path(), {"SAMPLE", "DB"}).code, 0);
  const std::vector<std::string> sample = ExpectedContacts(dir_ / "SAMPLE");
  const std::string one = ExpectedContacts(dir_ / "ONE").at(0);
  auto damage = [&] {
    std::string data = ReadWholeFile(dir_ / "DB.DAT");
    data[0] = 0x7F;  // a free head far past the file: 10190 at open
    data[3] = 0x7F;
    WriteWholeFile(dir_ / "DB.DAT", data);
  };
  damage();
  ProgramRun run = Zemtro(dir_.path(), {"ONE", "DB"});
  ASSERT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(run.output.find("Attempt rebuild"), std::string::npos);
  std::vector<std::string> expected = sample;
  expected.push_back(one);
  EXPECT_EQ(ReadContacts(dir_ / "DB"), Sorted(expected));

  damage();
  ProgramRun failing =
      ConverterWithFaults(dir_.path(), {"ONE", "DB"}, [](platform::FaultPlatform& f) {
        f.FailAll(platform::Op::kCreate, platform::kDosAccessDenied);  // no repair can make files
      });
  EXPECT_EQ(failing.code, 1);
  // The screen's message, then the cause on standard error; the files as they were.
  EXPECT_TRUE(ScreenOf(failing.output, "zemtro")
                  .ends_with("ERROR: invalid filename or is not an ZEMTRO file.\n"))
      << failing.output;
  EXPECT_NE(failing.output.find("zemtro: DB: repair failed: the new store could not be made\n"),
            std::string::npos)
      << failing.output.substr(0, 400);
  EXPECT_FALSE(fs::exists(dir_ / "DB.SAV"));
  ProgramRun after = Zemtro(dir_.path(), {"ONE", "DB"});
  ASSERT_EQ(after.code, 0) << after.output;
  expected.push_back(one);
  EXPECT_EQ(ReadContacts(dir_ / "DB"), Sorted(expected));
}

// The platform calls of one kind that a run makes, counted in a child and reported at
// its end.
platform::FaultPlatform* counted = nullptr;
void ReportCalls() {
  std::FILE* f = std::fopen("calls.txt", "w");
  for (int op = 0; op < static_cast<int>(platform::Op::kCount); ++op) {
    std::fprintf(f, "%d\n", counted->Calls(static_cast<platform::Op>(op)));
  }
  std::fclose(f);
}

// In save mode on a disk that fills (a real one: writes within the files still succeed),
// at points all through the conversion: the contact in flight is taken back at once, and
// the database opens sound with every contact found by every key.
TEST_F(ZemtroTest, SaveModeOnADiskThatFillsKeepsWholeContacts) {
  MakeSource(dir_.path(), "SRC", 60, 33);
  int filled = 0;
  for (int64_t room = 8000; room <= 56000; room += 4000) {
    SCOPED_TRACE("room to grow: " + std::to_string(room) + " bytes");
    fs::remove_all(dir_ / "run");
    fs::create_directory(dir_ / "run");
    fs::copy_file(dir_ / "SRC.DAT", dir_ / "run/SRC.DAT");
    fs::copy_file(dir_ / "SRC.IXN", dir_ / "run/SRC.IXN");
    ProgramRun run =
        ConverterWithFaults(dir_ / "run", {"SRC", "DB", "/S"},
                            [room](platform::FaultPlatform& f) { f.SetRoomToGrow(room); });
    EXPECT_TRUE(run.code == 0 || run.code == 1) << run.output.substr(0, 300);
    if (run.code == 1) {
      ++filled;
      EXPECT_NE(run.output.find("(the disk is full)"), std::string::npos) << run.output;
    }
    if (!fs::exists(dir_ / "run/DB.DAT")) continue;
    RecordStore* store = nullptr;
    OpenStore(store, dir_ / "run/DB");
    ASSERT_TRUE(StoreOk) << StoreError;
    std::vector<std::string> problems = CheckStore(*store);
    EXPECT_TRUE(problems.empty()) << problems.front();
    for (const auto& [reference, keys] : KeysByReference(*store)) {
      EXPECT_EQ(keys.size(), static_cast<size_t>(store->key_count)) << "record " << reference;
    }
    CloseStore(store);
    if (HasFailure()) return;
  }
  EXPECT_GT(filled, 5);
}

// A conversion run once for each of a spread of platform calls of every kind, that call
// failing (and with the disk full and the drive not ready at several points): every run
// ends with one of the run's messages and codes, never a crash or a sanitizer report;
// a second run without the fault then finds a sound database in which no contact appears
// twice and every contact written before the last flush the first run passed is present
// with all its keys.
// A write that fails, or a disk that fills, at any point of a plain conversion (the
// contact in flight may lose some of its keys as the index grows) never leaves a database that
// opens as sound without being sound: it either checks sound with every contact found by every key,
// or asks to be rebuilt (its modified mark stays set).
TEST_F(ZemtroTest, AFailedWriteAnywhereLeavesNoBrokenDatabaseThatLooksSound) {
  MakeSource(dir_.path(), "SRC", 120, 31);
  fs::remove_all(dir_ / "run");
  fs::create_directory(dir_ / "run");
  fs::copy_file(dir_ / "SRC.DAT", dir_ / "run/SRC.DAT");
  fs::copy_file(dir_ / "SRC.IXN", dir_ / "run/SRC.IXN");
  ProgramRun clean =
      ConverterWithFaults(dir_ / "run", {"SRC", "DB"}, [](platform::FaultPlatform& f) {
        counted = &f;
        std::atexit(ReportCalls);
      });
  ASSERT_EQ(clean.code, 0) << clean.output.substr(0, 300);
  std::vector<int> calls;
  {
    std::ifstream f(dir_ / "run/calls.txt");
    int n;
    while (f >> n) calls.push_back(n);
  }
  ASSERT_EQ(calls.size(), static_cast<size_t>(platform::Op::kCount));
  const int writes = calls[static_cast<size_t>(platform::Op::kWrite)];
  // Each write failing in turn, then the disk filling after every 700 bytes.
  const int64_t bytes = static_cast<int64_t>(fs::file_size(dir_ / "run/DB.DAT")) +
                        static_cast<int64_t>(fs::file_size(dir_ / "run/DB.IX"));
  const int disk_points = static_cast<int>(bytes / 700);
  // Then a disk that only refuses to make files longer (writes within them succeed), as a
  // real one does, every 2100 bytes of growth.
  const int grow_points = static_cast<int>(bytes / 2100);
  int asked_to_rebuild = 0;
  for (int at = 1; at <= writes + disk_points + grow_points; ++at) {
    const bool disk = at > writes;
    const bool grow = at > writes + disk_points;
    const int64_t space =
        grow ? int64_t{at - writes - disk_points} * 2100 : int64_t{at - writes} * 700;
    SCOPED_TRACE(grow   ? "no room to grow after " + std::to_string(space) + " bytes"
                 : disk ? "disk full after " + std::to_string(space) + " bytes"
                        : "write " + std::to_string(at) + " fails");
    fs::remove_all(dir_ / "run");
    fs::create_directory(dir_ / "run");
    fs::copy_file(dir_ / "SRC.DAT", dir_ / "run/SRC.DAT");
    fs::copy_file(dir_ / "SRC.IXN", dir_ / "run/SRC.IXN");
    ProgramRun run = ConverterWithFaults(
        dir_ / "run", {"SRC", "DB"}, [at, disk, grow, space](platform::FaultPlatform& f) {
          if (grow) {
            f.SetRoomToGrow(space);
          } else if (disk) {
            f.SetDiskSpace(space);
          } else {
            f.FailNth(platform::Op::kWrite, at, platform::kDosAccessDenied);
          }
        });
    EXPECT_TRUE(run.code == 0 || run.code == 1) << run.output.substr(0, 300);
    if (!fs::exists(dir_ / "run/DB.DAT")) continue;
    RecordStore* store = nullptr;
    OpenStore(store, dir_ / "run/DB");
    if (!StoreOk) {
      EXPECT_EQ(StoreError, kErrNotClosedProperly);
      ++asked_to_rebuild;
      continue;
    }
    std::vector<std::string> problems = CheckStore(*store);
    EXPECT_TRUE(problems.empty()) << problems.front();
    for (const auto& [reference, keys] : KeysByReference(*store)) {
      EXPECT_EQ(keys.size(), static_cast<size_t>(store->key_count))
          << "record " << reference << "\n"
          << run.output.substr(run.output.size() > 300 ? run.output.size() - 300 : 0);
    }
    CloseStore(store);
    if (HasFailure()) return;
  }
  EXPECT_GT(asked_to_rebuild, 0);
}

TEST_F(ZemtroTest, AFaultAtCallsOfEveryKindEndsCleanlyAndLosesNothingPromised) {
  MakeSource(dir_.path(), "SRC", 300, 21);
  MakeSource(dir_.path(), "ONE", 1, 22);
  const std::vector<std::string> expected = ExpectedContacts(dir_ / "SRC");
  const std::string one = ExpectedContacts(dir_ / "ONE").at(0);
  // The progress line counts down from the records converted.
  const int32_t total = static_cast<int32_t>(expected.size());
  auto fresh = [&] {
    fs::remove_all(dir_ / "run");
    fs::create_directory(dir_ / "run");
    for (const char* f : {"SRC.DAT", "SRC.IXN", "ONE.DAT", "ONE.IXN"}) {
      fs::copy_file(dir_ / f, dir_ / (std::string("run/") + f));
    }
  };
  for (bool save : {false, true}) {
    std::vector<std::string> parameters{"SRC", "DB"};
    if (save) parameters.push_back("/S");
    fresh();
    ProgramRun clean =
        ConverterWithFaults(dir_ / "run", parameters, [](platform::FaultPlatform& f) {
          counted = &f;
          std::atexit(ReportCalls);
        });
    ASSERT_EQ(clean.code, 0) << clean.output.substr(0, 300);
    std::vector<int> calls;
    {
      std::ifstream f(dir_ / "run/calls.txt");
      ASSERT_TRUE(f.is_open());
      int n;
      while (f >> n) calls.push_back(n);
    }
    struct Fault {
      std::string what;
      std::function<void(platform::FaultPlatform&)> arrange;
    };
    std::vector<Fault> faults;
    for (int op = 0; op < static_cast<int>(platform::Op::kCount); ++op) {
      const int count = calls[static_cast<size_t>(op)];
      const int points = std::min(count, 4);
      for (int i = 0; i < points; ++i) {
        int at = 1 + (count - 1) * i / std::max(points - 1, 1);
        faults.push_back({"op " + std::to_string(op) + " call " + std::to_string(at),
                          [op, at](platform::FaultPlatform& f) {
                            f.FailNth(static_cast<platform::Op>(op), at,
                                      platform::kDosAccessDenied);
                          }});
      }
    }
    for (int64_t bytes : {0, 5000, 60000, 150000}) {
      faults.push_back({"disk full after " + std::to_string(bytes),
                        [bytes](platform::FaultPlatform& f) { f.SetDiskSpace(bytes); }});
    }
    for (int at : {1, calls[static_cast<size_t>(platform::Op::kWrite)] / 2}) {
      faults.push_back(
          {"drive not ready at write " + std::to_string(at),
           [at](platform::FaultPlatform& f) { f.DriveNotReadyAt(platform::Op::kWrite, at); }});
    }
    const std::vector<std::string> endings = {
        "Thanks for using ZEMTRO!\n",
        "ERROR: does not exist or is not a NUBRIX file.\n",
        "ERROR: invalid filename or is not an ZEMTRO file.\n",
        "Error occurred trying to write ZEMTRO record.\n",
        "Ledger Keyfile Error",
    };
    for (const Fault& fault : faults) {
      SCOPED_TRACE((save ? "/S, " : "plain, ") + fault.what);
      fresh();
      ProgramRun run = ConverterWithFaults(dir_ / "run", parameters, fault.arrange);
      EXPECT_TRUE(run.code == 0 || run.code == 1) << run.code;
      EXPECT_EQ(run.output.find("Sanitizer"), std::string::npos) << run.output.substr(0, 2000);
      // A line of detail on standard error may follow the program's last line.
      std::string output = run.output;
      size_t detail = output.rfind("\nzemtro_test: ");
      if (detail != std::string::npos) output.resize(detail + 1);
      bool known = false;
      for (const std::string& ending : endings) {
        known =
            known || ScreenOf(run.output, "zemtro").ends_with(ending) ||
            (ending == "Ledger Keyfile Error" && run.output.find(ending) != std::string::npos) ||
            run.output.find("Error occurred trying to read NUBRIX record #") != std::string::npos;
      }
      EXPECT_TRUE(known) << testing::PrintToString(
          run.output.substr(run.output.size() > 120 ? run.output.size() - 120 : 0));
      int32_t seen = 0;
      size_t at = run.output.rfind("Records left: ");
      if (at != std::string::npos) {
        seen =
            total - std::stoi(run.output.substr(at + 14, run.output.find(' ', at + 14) - at - 14));
      }
      ProgramRun recovery = Zemtro(dir_ / "run", {"ONE", "DB"});
      ASSERT_EQ(recovery.code, 0) << recovery.output.substr(0, 400);
      ExpectRecovered(
          dir_ / "run/DB", expected,
          save ? static_cast<size_t>(std::max(seen - 1, 0)) : static_cast<size_t>(seen / 256 * 256),
          one, 1);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace dorvik
