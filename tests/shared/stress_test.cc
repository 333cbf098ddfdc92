// The random stress test of shared use: mergers, conversions and readers on one contact
// database at once, without a network and with network kind 2, some of the writers killed
// with SIGKILL at random moments while new ones keep starting. Afterwards every run that
// was not killed ended with exit code 0, every contact of every such run is in the
// database exactly once (those of killed runs at most once), the database checks sound,
// and no reader reported damage where the files held none (a reader may refuse with exit
// code 2, and may report the modified mark or the journal that a killed writer left).
//
// Settings (environment): DORVIK_STRESS_SECONDS (the run's length; half of it for each
// case), DORVIK_STRESS_SEED (the seed of every random choice), DORVIK_STRESS_PROGRAMS
// (programs at once). tests/shared/stress runs it by hand with any seed and length.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/test_support.h"
#include "testing/running_program.h"
#include "testing/shared_use_support.h"

namespace dorvik {
namespace {

using Clock = std::chrono::steady_clock;
using shared_use::ContactName;
using testing_support::RunningProgram;
using testing_support::TempDir;

const shared_use::Programs kPrograms{DORVIK_ZEMTRO_PATH, DORVIK_PALQUIN_PATH, DORVIK_TOOL_PATH,
                                     DORVIK_NUBRIX_PATH};

int Setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  char* end = nullptr;
  long number = std::strtol(value, &end, 10);
  return *end == '\0' && number > 0 && number < 1000000 ? static_cast<int>(number) : fallback;
}

enum class Kind { kMerger, kConverter, kReader };

struct ProgramRun {
  Kind kind;
  std::string name;  // the contacts' run name; the reader's command
  int contacts = 0;
  bool network = false;
  bool killed = false;
  Clock::time_point kill_at = Clock::time_point::max();
  std::unique_ptr<RunningProgram> program;
};

struct Tally {
  int cases = 0;
  int kills = 0;
  int waits = 0;
  int reads = 0;
  int refused_reads = 0;
  double longest = 0;  // seconds of the longest run that had to wait
};

class StressTest : public ::testing::Test {
 protected:
  // One case: the database `master`, every program with or without a network, for seconds.
  void RunCase(const std::string& master, bool network, int seconds, std::mt19937& random) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    const int at_once = Setting("DORVIK_STRESS_PROGRAMS", 3);
    std::map<std::string, std::string> environment{{"DORVIK_NETWORK", network ? "2" : ""},
                                                   {"DORVIK_STATION_REGISTRY", dir_ / "STATIONS"},
                                                   {"DORVIK_WAIT_SECONDS", "600"}};
    std::vector<std::unique_ptr<ProgramRun>> running;
    std::map<std::string, int> finished;  // run name: contacts
    std::map<std::string, int> killed;
    auto end_of = [&](ProgramRun& run) {
      const int code = run.program->code();
      const std::string out = run.program->Output();
      const std::string err = run.program->ErrorOutput();
      if (out.find("waiting...") != std::string::npos) {
        ++tally_.waits;
        tally_.longest = std::max(tally_.longest, run.program->wall_seconds());
      }
      if (run.killed) {
        if (run.kind != Kind::kReader) killed[run.name] = run.contacts;
        return;
      }
      if (run.kind == Kind::kReader) {
        ++tally_.reads;
        if (code == 2) ++tally_.refused_reads;
        const bool crash_leftover =
            out.find("the modified mark is set") != std::string::npos ||
            out.find("journal of a change that did not end") != std::string::npos ||
            err.find("modified mark set") != std::string::npos;
        EXPECT_TRUE(code == 0 || code == 2 || (code == 1 && crash_leftover))
            << run.name << " reported " << code << ":\n"
            << out << err;
        return;
      }
      EXPECT_EQ(code, 0) << run.name << ":\n"
                         << out.substr(out.size() > 2000 ? out.size() - 2000 : 0) << err;
      EXPECT_EQ(out.find("ERROR"), std::string::npos) << run.name << ":\n" << out << err;
      finished[run.name] = run.contacts;
    };
    while (Clock::now() < deadline || !running.empty()) {
      for (auto it = running.begin(); it != running.end();) {
        ProgramRun& run = **it;
        if (!run.killed && Clock::now() >= run.kill_at) {
          run.program->Signal(SIGKILL);
          run.killed = true;
          ++tally_.kills;
        }
        if (run.program->Ended()) {
          end_of(run);
          it = running.erase(it);
        } else {
          ++it;
        }
      }
      if (HasFatalFailure()) return;
      if (Clock::now() < deadline && static_cast<int>(running.size()) < at_once) {
        running.push_back(StartOne(master, network, environment, random));
        ++tally_.cases;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The next program to open the database repairs what a kill left (a merge of one
    // contact: a database to merge must exist); then an independent reader looks at it.
    EXPECT_TRUE(
        shared_use::MakeDatabase(kPrograms, dir_.path(), master + "_LAST", master + "_LAST", 1));
    auto last = shared_use::RunToEnd(kPrograms.palquin, dir_.path(), {master, master + "_LAST"},
                                     environment);
    EXPECT_EQ(last.code, 0) << last.out << last.err;
    shared_use::Reading reading = shared_use::ReadDatabase(kPrograms, dir_.path(), master);
    EXPECT_EQ(reading.check_code, 0) << reading.check_report;
    for (const auto& [run, count] : finished) {
      for (int i = 0; i < count; ++i) {
        ASSERT_EQ(reading.names[ContactName(run, i)], 1) << master << ": " << ContactName(run, i);
      }
    }
    for (const auto& [run, count] : killed) {
      for (int i = 0; i < count; ++i) {
        ASSERT_LE(reading.names[ContactName(run, i)], 1) << master << ": " << ContactName(run, i);
      }
    }
  }

  std::unique_ptr<ProgramRun> StartOne(const std::string& master, bool network,
                                       const std::map<std::string, std::string>& environment,
                                       std::mt19937& random) {
    auto run = std::make_unique<ProgramRun>();
    run->network = network;
    const int pick = static_cast<int>(random() % 10);
    run->kind = pick < 5 ? Kind::kMerger : pick < 8 ? Kind::kConverter : Kind::kReader;
    const std::string tag = "R" + std::to_string(++serial_);
    std::vector<std::string> parameters;
    if (run->kind == Kind::kReader) {
      const char* commands[] = {"check", "count", "export"};
      run->name = commands[random() % 3];
      parameters = {run->name, master};
    } else {
      run->name = tag;
      run->contacts = 20 + static_cast<int>(random() % 200);
      if (run->kind == Kind::kMerger) {
        EXPECT_TRUE(shared_use::MakeDatabase(kPrograms, dir_.path(), tag, tag, run->contacts));
        parameters = {master, tag};
      } else {
        EXPECT_TRUE(shared_use::MakeSource(kPrograms, dir_.path(), tag, tag, run->contacts));
        parameters = {tag, master};
        if (random() % 3 == 0) parameters.emplace_back("/S");
      }
      // A third of the writers are killed, at any moment of their first two seconds.
      if (random() % 3 == 0) {
        run->kill_at = Clock::now() + std::chrono::milliseconds(random() % 2000);
      }
    }
    const std::string program = run->kind == Kind::kMerger      ? kPrograms.palquin
                                : run->kind == Kind::kConverter ? kPrograms.zemtro
                                                                : kPrograms.dorvik;
    run->program = std::make_unique<RunningProgram>(program, dir_.path(), parameters, environment,
                                                    tag + ".out", tag + ".err");
    return run;
  }

  TempDir dir_;
  Tally tally_;
  int serial_ = 0;
};

TEST_F(StressTest, ProgramsKilledAtRandomNeverCostTheOthers) {
  const int seconds = Setting("DORVIK_STRESS_SECONDS", 120);
  const unsigned seed = static_cast<unsigned>(Setting("DORVIK_STRESS_SEED", 26));
  std::mt19937 random(seed);
  std::printf("stress: seed %u, %d seconds\n", seed, seconds);
  RunCase("PLAIN", false, seconds / 2, random);
  if (!HasFatalFailure()) RunCase("NETWORK", true, seconds - seconds / 2, random);
  std::printf("stress: %d cases, %d kills, %d waits, longest wait %.1f s, %d reads (%d refused)\n",
              tally_.cases, tally_.kills, tally_.waits, tally_.longest, tally_.reads,
              tally_.refused_reads);
  RecordProperty("cases", tally_.cases);
  RecordProperty("kills", tally_.kills);
  RecordProperty("waits", tally_.waits);
  if (HasFailure()) dir_.Keep();
}

}  // namespace
}  // namespace dorvik
