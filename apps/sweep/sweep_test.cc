// Fault sweeps and power cuts of whole programs: zemtro converting a generated source
// (plain and with /S) and palquin merging a converted database into a master. Each run is
// made once per chosen platform call with that call failing (every kind of call), with
// the disk filling up at chosen points and with the drive not ready at chosen calls; and
// again cut at chosen writes and forces by a power cut (every write since its file's last
// force forgotten). Every run must end with one of its program's messages and exit codes,
// never a crash, a hang or a sanitizer report. A run of the program without faults then
// recovers the database, which must be sound and hold every contact the first run had
// promised exactly once, with all its keys, and nothing that was never converted.
//
// Settings (environment):
//   DORVIK_SWEEP_RECORDS  contacts in each generated source (default 1000)
//   DORVIK_SWEEP_POINTS   calls chosen of each kind (default 5); "all": every call
//   DORVIK_SWEEP_SHARD    "i/n": only the runs whose number modulo n is i
//   DORVIK_SWEEP_REPORT   a file the tallies are appended to
//   DORVIK_SWEEP_ONLY     only the runs whose description contains this text (the run's
//                         directory is then kept, in run/ under the printed directory)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/common/screen_test_support.h"
#include "apps/converter/converter_run.h"
#include "apps/merger/merger_run.h"
#include "contacts/contact_keys.h"
#include "engine/base/status.h"
#include "engine/keys/keys.h"
#include "engine/records/var_records.h"
#include "engine/shared/shared_store.h"
#include "engine/store/store_check.h"
#include "gtest/gtest.h"
#include "platform/fault_platform.h"
#include "platform/test_support.h"
#include "testing/program_test_support.h"

namespace dorvik {
namespace {

namespace fs = std::filesystem;
using namespace program_test;  // NOLINT
using platform::FaultPlatform;
using platform::Op;
using testing_support::ReadWholeFile;
using testing_support::TempDir;

constexpr int kPowerCutCode = 99;
constexpr int kOpCount = static_cast<int>(Op::kCount);
const char* const kOpNames[kOpCount] = {
    "create",         "open", "close", "duplicate", "delete", "rename", "get attributes",
    "set attributes", "seek", "read",  "write",     "force",  "lock",   "unlock"};

// A setting's number; a setting that is not a number is a mistake of the one who runs
// the sweep, and std::stoi says so.
int NumberSetting(const char* variable, int otherwise) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? std::stoi(value) : otherwise;
}

int RecordsSetting() {
  return NumberSetting("DORVIK_SWEEP_RECORDS", 1000);
}

// Calls chosen of each kind; 0 means every call.
int PointsSetting() {
  const char* value = std::getenv("DORVIK_SWEEP_POINTS");
  if (value != nullptr && std::string(value) == "all") return 0;
  return std::max(1, NumberSetting("DORVIK_SWEEP_POINTS", 5));
}

// This run's share of the runs, "i/n": the runs whose number is i modulo n.
struct Share {
  int index = 0;
  int count = 1;
};

Share ShareSetting() {
  const char* value = std::getenv("DORVIK_SWEEP_SHARD");
  if (value == nullptr) return {};
  const std::string text = value;
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return {};
  Share share{std::stoi(text.substr(0, slash)), std::stoi(text.substr(slash + 1))};
  return share.count > 0 ? share : Share{};
}

// The calls 1..count chosen for a sweep: all of them, or points spread evenly from the
// first to the last.
std::vector<int> ChosenCalls(int count, int points) {
  std::vector<int> calls;
  if (count <= 0) return calls;
  if (points == 0 || points >= count) {
    for (int i = 1; i <= count; ++i) calls.push_back(i);
    return calls;
  }
  for (int i = 0; i < points; ++i) {
    int at = 1 + static_cast<int>(static_cast<int64_t>(count - 1) * i / std::max(points - 1, 1));
    if (calls.empty() || calls.back() != at) calls.push_back(at);
  }
  return calls;
}

// What a sweep counted: runs by outcome, contacts checked, and every kind of failure.
struct Tally {
  std::string name;
  int runs = 0;
  std::map<std::string, int> outcomes;
  int64_t contacts_checked = 0;
  int crashes = 0;
  int sanitizer_reports = 0;
  int unknown_endings = 0;
  int failed_recoveries = 0;
  int unsound = 0;
  int lost = 0;
  int doubled = 0;
  int strangers = 0;

  void Print() const {
    std::ostringstream text;
    text << "== " << name << ": " << runs << " runs, " << contacts_checked
         << " contacts checked; crashes " << crashes << ", sanitizer reports " << sanitizer_reports
         << ", unknown endings " << unknown_endings << ", failed recoveries " << failed_recoveries
         << ", unsound databases " << unsound << ", contacts lost " << lost << ", doubled "
         << doubled << ", never converted " << strangers << "\n";
    for (const auto& [outcome, count] : outcomes) {
      text << "   " << count << " x " << outcome << "\n";
    }
    std::fputs(text.str().c_str(), stdout);
    if (const char* report = std::getenv("DORVIK_SWEEP_REPORT")) {
      std::ofstream(report, std::ios::app) << text.str();
    }
  }
};

// The text with every run of digits replaced by N.
std::string NumbersAsN(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (!digit) {
      out += text[i];
    } else if (i == 0 || text[i - 1] < '0' || text[i - 1] > '9') {
      out += 'N';
    }
  }
  return out;
}

// The last line a run wrote (after the last carriage return of a progress line), with
// every number replaced by N.
// A line of detail the program added on standard error ("sweep_test: PATH: cause", the
// run being a child of this test) is not its ending: the line before it is.
std::string Ending(const std::string& output) {
  // The programs' lines of detail on the error stream come after the screen's last line.
  std::string text = screen_test::ScreenOf(screen_test::ScreenOf(output, "zemtro"), "palquin");
  std::string last;
  while (true) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    size_t start = text.find_last_of("\n\r");
    last = start == std::string::npos ? text : text.substr(start + 1);
    if (!last.starts_with("sweep_test: ") || start == std::string::npos) break;
    text.resize(start);
  }
  return NumbersAsN(last);
}

// The number after the last "Records left: " at or after from, or -1.
int32_t LastRecordsLeft(const std::string& output, size_t from = 0) {
  size_t at = output.rfind("Records left: ");
  if (at == std::string::npos || at < from) return -1;
  return static_cast<int32_t>(std::strtol(output.c_str() + at + 14, nullptr, 10));
}

// One program run that the sweep repeats: where it runs, what it starts from, how it is
// recovered and what it promises.
struct Scenario {
  std::string name;
  std::vector<std::string> inputs;  // files copied into the run's directory
  std::function<void()> start;
  std::function<void()> run;
  std::string recovery_program;
  std::vector<std::string> recovery_parameters;
  std::string database;
  std::vector<std::string> before;  // contacts the database held before the run
  std::vector<std::string> order;   // contacts the run adds, in the order it adds them
  std::string extra;                // the contact the recovery run adds
  // How many of order the run's output promises; power_cut: after a cut (only what was
  // forced), otherwise after a fault that let the program end.
  std::function<size_t(const std::string& output, bool power_cut)> promised;
  std::set<std::string> endings;       // last lines the run may end with (numbers as N)
  std::vector<std::string> untouched;  // files the run must leave as they were
  std::string merged;  // the database whose contacts the run reads (it may be repaired)
};

// The contacts of a database in the order of key 1, and what its check finds wrong.
std::vector<std::string> ContactsByKey1(const std::string& name,
                                        std::vector<std::string>* problems) {
  std::vector<std::string> contacts;
  RecordStore* store = nullptr;
  OpenSharedStore(store, name);
  if (!StoreOk) {
    problems->push_back("does not open: " + std::to_string(StoreError));
    return contacts;
  }
  *problems = CheckStore(*store);
  for (auto& [reference, bytes] : Key1Contacts(*store)) contacts.push_back(std::move(bytes));
  CloseSharedStore(store);
  return contacts;
}

class Sweep : public ProgramTest {
 protected:
  fs::path Run() const { return dir_ / "run"; }

  void Fresh(const Scenario& s) {
    fs::remove_all(Run());
    fs::create_directory(Run());
    for (const std::string& f : s.inputs) fs::copy_file(dir_ / f, Run() / f);
  }

  // Counts the calls of every kind and the bytes of every write that a run without
  // faults makes.
  void CountCalls(const Scenario& s, std::vector<int>* calls, std::vector<uint32_t>* writes) {
    Fresh(s);
    ProgramRun clean = ProgramWithFaults(s.start, s.run, Run(), [](FaultPlatform& f) {
      static FaultPlatform* counted = &f;
      std::atexit([] {
        std::FILE* out = std::fopen("calls.txt", "w");
        for (int op = 0; op < kOpCount; ++op) {
          std::fprintf(out, "%d\n", counted->Calls(static_cast<Op>(op)));
        }
        for (uint32_t size : counted->WriteSizes()) std::fprintf(out, "%u\n", size);
        std::fclose(out);
      });
    });
    ASSERT_EQ(clean.code, 0) << clean.output.substr(0, 600);
    std::ifstream in(Run() / "calls.txt");
    calls->assign(kOpCount, 0);
    for (int& n : *calls) in >> n;
    uint32_t size;
    while (in >> size) writes->push_back(size);
  }

  // Checks the recovered database: sound; every contact of `before`, the first `promised`
  // of the run's and the recovery run's present exactly once with every key; any other
  // contact one the run adds and present once; at most one without all its keys (the
  // contact being added when the run ended, if the database kept it without a rebuild).
  void CheckDatabase(const Scenario& s, size_t promised, Tally& tally) {
    RecordStore* store = nullptr;
    OpenSharedStore(store, Run() / s.database);
    if (!StoreOk) {
      ++tally.unsound;
      ADD_FAILURE() << "the recovered database does not open: " << StoreError;
      return;
    }
    std::vector<std::string> problems = CheckStore(*store);
    if (!problems.empty()) {
      ++tally.unsound;
      ADD_FAILURE() << "unsound: " << problems.front();
    }
    const std::map<DataReference, std::set<std::pair<int, std::string>>> keys_of =
        KeysByReference(*store);
    std::map<std::string, int> copies;
    std::map<std::string, bool> complete;
    int incomplete = 0;
    for (const auto& [reference, keys] : keys_of) {
      std::string bytes(kMergerRecordSize, '\0');
      uint16_t count = 0;
      GetVarRecord(*store, reference, bytes.data(), &count);
      if (!StoreOk) {
        ++tally.unsound;
        ADD_FAILURE() << "a key names a record that cannot be read: " << reference;
        continue;
      }
      bytes.resize(count);
      ++tally.contacts_checked;
      ++copies[bytes];
      std::set<std::pair<int, std::string>> wanted;
      for (int k = 1; k <= store->key_count; ++k) {
        wanted.emplace(k, ContactKey(std::span<const uint8_t>(
                                         reinterpret_cast<const uint8_t*>(bytes.data()), count),
                                     k));
      }
      complete[bytes] = keys == wanted;
      if (keys != wanted) ++incomplete;
    }
    CloseSharedStore(store);
    std::vector<std::string> required = s.before;
    required.insert(required.end(), s.order.begin(),
                    s.order.begin() + static_cast<std::ptrdiff_t>(promised));
    required.push_back(s.extra);
    std::set<std::string> allowed(required.begin(), required.end());
    allowed.insert(s.order.begin(), s.order.end());
    int lost = 0, doubled = 0, strangers = 0;
    for (const std::string& contact : required) {
      auto it = complete.find(contact);
      if (it == complete.end() || !it->second) ++lost;
    }
    for (const auto& [contact, n] : copies) {
      if (n > 1) ++doubled;
      if (allowed.count(contact) == 0) ++strangers;
    }
    tally.lost += lost;
    tally.doubled += doubled;
    tally.strangers += strangers;
    EXPECT_EQ(lost, 0) << "contacts lost (" << promised << " of the run's promised)";
    EXPECT_EQ(doubled, 0) << "contacts twice";
    EXPECT_EQ(strangers, 0) << "contacts never converted";
    EXPECT_LE(incomplete, 1) << "contacts without all their keys";
  }

  // One run with a fault arranged, its recovery and the check. Returns false once a run
  // has failed fatally (the sweep stops there).
  bool FaultRun(const Scenario& s, const std::string& what, bool power_cut,
                const std::function<void(FaultPlatform&)>& arrange, Tally& tally) {
    const char* only = std::getenv("DORVIK_SWEEP_ONLY");
    if (only != nullptr && *only != '\0') {
      if ((s.name + ", " + what).find(only) == std::string::npos) return true;
      dir_.Keep();
      std::printf("run in %s\n", Run().c_str());
      std::fflush(stdout);  // not again from the run's own process
    }
    SCOPED_TRACE(s.name + ", " + what);
    Fresh(s);
    std::map<std::string, std::string> kept;
    for (const std::string& f : s.untouched) kept[f] = ReadWholeFile(Run() / f);
    const bool traced = only != nullptr && *only != '\0';
    ProgramRun run = ProgramWithFaults(s.start, s.run, Run(), [&](FaultPlatform& f) {
      arrange(f);
      if (!traced) return;
      // The run being looked into writes every file call it made to file-calls.txt.
      f.LogFileCalls(true);
      static FaultPlatform* logged = &f;
      std::atexit([] {
        std::FILE* out = std::fopen("file-calls.txt", "w");
        for (const FaultPlatform::FileCall& c : logged->FileCalls()) {
          std::fprintf(out, "%s %s at %lld, %zu bytes\n", kOpNames[static_cast<int>(c.op)],
                       c.path.c_str(), static_cast<long long>(c.position), c.bytes.size());
        }
        std::fclose(out);
      });
    });
    ++tally.runs;
    const bool reported = run.output.find("Sanitizer") != std::string::npos ||
                          run.output.find("runtime error") != std::string::npos;
    std::string outcome;
    if (reported) {
      ++tally.sanitizer_reports;
      outcome = "sanitizer report";
      ADD_FAILURE() << run.output.substr(0, 3000);
    } else if (run.code < 0) {
      ++tally.crashes;
      outcome = "ended by a signal (crash or hang)";
      ADD_FAILURE() << "crash or hang: "
                    << run.output.substr(run.output.size() > 600 ? run.output.size() - 600 : 0);
    } else if (power_cut && run.code == kPowerCutCode) {
      outcome = "power cut";
    } else {
      outcome = "code " + std::to_string(run.code) + ": " + Ending(run.output);
      const std::string any_code = NumbersAsN(outcome);
      if (s.endings.count(outcome) == 0 && s.endings.count(any_code) == 0) {
        ++tally.unknown_endings;
        ADD_FAILURE() << "an ending that is not the program's: " << outcome;
      }
    }
    ++tally.outcomes[outcome];
    if (run.output.find("REBUILDING") != std::string::npos && !s.merged.empty()) {
      // A database that would not open is repaired without asking, the database being
      // merged included: its files may change, its contacts may not.
      std::vector<std::string> problems;
      std::vector<std::string> held = ContactsByKey1(Run() / s.merged, &problems);
      std::vector<std::string> wanted = s.order;
      std::sort(held.begin(), held.end());
      std::sort(wanted.begin(), wanted.end());
      EXPECT_TRUE(problems.empty()) << s.merged << " unsound after its repair: " << problems[0];
      EXPECT_TRUE(held == wanted) << s.merged << " lost or changed contacts in its repair";
    } else {
      for (const auto& [f, bytes] : kept) {
        EXPECT_TRUE(ReadWholeFile(Run() / f) == bytes) << f << " was changed";
      }
    }
    if (only != nullptr && *only != '\0') {
      fs::remove_all(dir_ / "after-run");
      fs::copy(Run(), dir_ / "after-run");
      std::printf("the files after the run in %s, its output:\n%s\n", (dir_ / "after-run").c_str(),
                  run.output.c_str());
    }
    const size_t promised = std::min(s.promised(run.output, power_cut), s.order.size());
    ProgramRun recovery = RunProgram(s.recovery_program, Run(), s.recovery_parameters);
    // A recovery that reports a failed merge ends with code 0 too.
    if (recovery.code != 0 || recovery.output.find("Read or write failed") != std::string::npos ||
        recovery.output.find("Could not open") != std::string::npos) {
      ++tally.failed_recoveries;
      ADD_FAILURE() << "the recovery run failed: "
                    << recovery.output.substr(
                           recovery.output.size() > 600 ? recovery.output.size() - 600 : 0);
      return !HasFatalFailure();
    }
    CheckDatabase(s, promised, tally);
    return !HasFatalFailure();
  }

  // What a sweep works from: the calls of every kind and the sizes of the writes that a
  // run without faults makes, the points chosen, this share of the runs and the tally.
  struct SweepPlan {
    std::vector<int> calls;
    std::vector<uint32_t> writes;
    int points = 0;
    Share share;
    Tally tally;
    int number = 0;  // of the runs considered so far
    bool Chosen() { return number++ % share.count == share.index; }
  };

  bool Plan(const Scenario& s, const std::string& name, SweepPlan* plan) {
    CountCalls(s, &plan->calls, &plan->writes);
    if (HasFatalFailure()) return false;
    plan->points = PointsSetting();
    plan->share = ShareSetting();
    plan->tally.name = name;
    return true;
  }

  static void Finish(const Tally& tally) {
    tally.Print();
    EXPECT_EQ(tally.crashes + tally.sanitizer_reports + tally.lost + tally.doubled + tally.unsound +
                  tally.strangers + tally.failed_recoveries + tally.unknown_endings,
              0);
  }

  // Every chosen call of every kind failing, the disk full at chosen writes, the drive
  // not ready at chosen calls.
  void FaultSweep(const Scenario& s) {
    SweepPlan plan;
    if (!Plan(s, s.name + ": a fault at each chosen call", &plan)) return;
    const std::vector<int>& calls = plan.calls;
    const int points = plan.points;
    Tally& tally = plan.tally;
    auto chosen = [&] { return plan.Chosen(); };
    for (int op = 0; op < kOpCount; ++op) {
      const uint16_t code = static_cast<Op>(op) == Op::kLock ? platform::kDosLockViolation
                                                             : platform::kDosAccessDenied;
      for (int at : ChosenCalls(calls[static_cast<size_t>(op)], points)) {
        if (!chosen()) continue;
        if (!FaultRun(
                s, std::string(kOpNames[op]) + " call " + std::to_string(at) + " fails", false,
                [op, at, code](FaultPlatform& f) { f.FailNth(static_cast<Op>(op), at, code); },
                tally)) {
          tally.Print();
          return;
        }
      }
    }
    // The disk fills up during write n: it takes part of it, then nothing more.
    int64_t before = 0;
    std::vector<int64_t> budgets;
    for (uint32_t size : plan.writes) {
      budgets.push_back(before + size / 2);
      before += size;
    }
    for (int at : ChosenCalls(static_cast<int>(budgets.size()), points)) {
      if (!chosen()) continue;
      const int64_t bytes = budgets[static_cast<size_t>(at - 1)];
      if (!FaultRun(
              s, "disk full at write " + std::to_string(at), false,
              [bytes](FaultPlatform& f) { f.SetDiskSpace(bytes); }, tally)) {
        break;
      }
    }
    for (Op op : {Op::kCreate, Op::kOpen, Op::kRead, Op::kWrite, Op::kSeek, Op::kForce}) {
      const int count = calls[static_cast<size_t>(op)];
      for (int at : ChosenCalls(count, std::max(1, points == 0 ? 0 : points / 2))) {
        if (!chosen()) continue;
        if (!FaultRun(
                s,
                "drive not ready at " + std::string(kOpNames[static_cast<int>(op)]) + " call " +
                    std::to_string(at),
                false, [op, at](FaultPlatform& f) { f.DriveNotReadyAt(op, at); }, tally)) {
          tally.Print();
          return;
        }
      }
    }
    Finish(tally);
  }

  // A power cut at each chosen write and force.
  void PowerCutSweep(const Scenario& s) {
    SweepPlan plan;
    if (!Plan(s, s.name + ": a power cut at each chosen write and force", &plan)) return;
    const std::vector<int>& calls = plan.calls;
    const int points = plan.points;
    Tally& tally = plan.tally;
    for (Op op : {Op::kWrite, Op::kForce}) {
      const int count = calls[static_cast<size_t>(op)];
      for (int at : ChosenCalls(count, points == 0 ? 0 : points * 3)) {
        if (!plan.Chosen()) continue;
        if (!FaultRun(
                s,
                "power cut at " + std::string(kOpNames[static_cast<int>(op)]) + " call " +
                    std::to_string(at),
                true,
                [op, at](FaultPlatform& f) {
                  f.RecordForCrash(true);
                  f.CrashAt(op, at, kPowerCutCode);
                },
                tally)) {
          tally.Print();
          return;
        }
      }
    }
    Finish(tally);
  }

  // zemtro converting SRC into DB; the recovery converts ONE into DB.
  Scenario Converter(bool save) {
    const int records = RecordsSetting();
    MakeSource(DORVIK_NUBRIX_PATH, dir_.path(), "SRC", records, 31);
    MakeSource(DORVIK_NUBRIX_PATH, dir_.path(), "ONE", 1, 32);
    Scenario s;
    s.name = save ? "zemtro /S" : "zemtro";
    s.inputs = {"SRC.DAT", "SRC.IXN", "ONE.DAT", "ONE.IXN"};
    std::vector<std::string> parameters{"SRC", "DB"};
    if (save) parameters.push_back("/S");
    s.start = StartConverterModules;
    s.run = [parameters] { RunConverter(parameters); };
    s.recovery_program = DORVIK_ZEMTRO_PATH;
    s.recovery_parameters = {"ONE", "DB"};
    s.database = "DB";
    s.order = ExpectedContacts(dir_ / "SRC");
    s.extra = ExpectedContacts(dir_ / "ONE").at(0);
    const size_t all = s.order.size();
    // The progress line counts down from the records converted.
    const auto total = static_cast<int32_t>(all);
    s.promised = [all, total](const std::string& output, bool power_cut) -> size_t {
      // A proper close forces everything.
      if (output.find("Thanks for using ZEMTRO!") != std::string::npos) return all;
      const int32_t left = LastRecordsLeft(output);
      const int32_t shown = left < 0 ? 0 : total - left;
      // A power cut keeps what the last flush (every 256 contacts, made before the
      // progress line) forced, with /S too: the converter's database is in networked
      // shared use, where a change is not forced. A fault that lets the program end
      // keeps every contact added.
      if (power_cut) return static_cast<size_t>(shown / 256 * 256);
      return static_cast<size_t>(shown);
    };
    // A close that failed ends with code 1 after the screen's closing lines.
    s.endings = {"code 0: Thanks for using ZEMTRO!",
                 "code 1: Thanks for using ZEMTRO!",
                 "code 1: ERROR: does not exist or is not a NUBRIX file.",
                 "code 1: ERROR: invalid filename or is not an ZEMTRO file.",
                 "code 1: Error occurred trying to write ZEMTRO record.",
                 "code 1: Error occurred trying to read NUBRIX record #N",
                 "code 1: See LKFATAL.ERR for more information",
                 "code 1: Could not create error file LKFATAL.ERR"};
    return s;
  }

  // palquin merging MERGE into MASTER; the recovery merges ONEDB into MASTER.
  Scenario Merger() {
    const int records = RecordsSetting();
    MakeSource(DORVIK_NUBRIX_PATH, dir_.path(), "MASTER_SRC", records, 41);
    MakeSource(DORVIK_NUBRIX_PATH, dir_.path(), "MERGE_SRC", records, 42);
    MakeSource(DORVIK_NUBRIX_PATH, dir_.path(), "ONE_SRC", 1, 43);
    for (const char* name : {"MASTER", "MERGE", "ONEDB"}) {
      std::string source = std::string(name == std::string("ONEDB") ? "ONE" : name) + "_SRC";
      ProgramRun made = RunProgram(DORVIK_ZEMTRO_PATH, dir_.path(), {source, name});
      EXPECT_EQ(made.code, 0) << made.output;
    }
    Scenario s;
    s.name = "palquin";
    s.inputs = {"MASTER.DAT", "MASTER.IX", "MERGE.DAT", "MERGE.IX", "ONEDB.DAT", "ONEDB.IX"};
    s.start = StartMergerModules;
    s.run = [] { RunMerger(std::vector<std::string>{"MASTER", "MERGE"}); };
    s.recovery_program = DORVIK_PALQUIN_PATH;
    s.recovery_parameters = {"MASTER", "ONEDB"};
    s.database = "MASTER";
    s.before = ExpectedContacts(dir_ / "MASTER_SRC");
    s.extra = ExpectedContacts(dir_ / "ONE_SRC").at(0);
    s.untouched = {"MERGE.DAT", "MERGE.IX"};
    s.merged = "MERGE";
    // The merge reads its database in the order of key 1.
    std::vector<std::string> problems;
    s.order = ContactsByKey1(dir_ / "MERGE", &problems);
    EXPECT_TRUE(problems.empty());
    std::set<std::string> master(s.before.begin(), s.before.end());
    for (const std::string& contact : s.order) {
      EXPECT_EQ(master.count(contact), 0u) << "the two databases share a contact";
    }
    const int32_t total = static_cast<int32_t>(s.order.size());
    s.promised = [total](const std::string& output, bool power_cut) -> size_t {
      const size_t merging = output.find("Appending records from MERGE");
      if (merging == std::string::npos) return 0;
      // A database that would not open adds nothing; a failed add or read ends its merge
      // with the contacts before it added (the count after the merge follows the flush
      // that ends it).
      if (output.find("Could not open MERGE", merging) != std::string::npos) return 0;
      const bool failed = output.find("Read or write failed", merging) != std::string::npos;
      if (!failed && output.find("Master database contains", merging) != std::string::npos) {
        return total;
      }
      const int32_t left = LastRecordsLeft(output, merging);
      if (left < 0) return 0;
      if (!power_cut) return static_cast<size_t>(total - left);
      // The master is flushed whenever the contacts left are a multiple of 256, before the
      // progress line: what the last flush before the line shown forced.
      const int32_t flushed_at = (left + 255) / 256 * 256;
      return static_cast<size_t>(std::max(0, total - flushed_at));
    };
    // A merge that was not whole, or a master that could not be written, ends with 1.
    s.endings = {"code 0: Thanks for using PALQUIN!", "code 1: Thanks for using PALQUIN!",
                 "code N: PALQUIN ABORTED: Reason code N"};
    return s;
  }

  TempDir dir_;
};

TEST_F(Sweep, ZemtroFaults) {
  FaultSweep(Converter(false));
}

TEST_F(Sweep, ZemtroSaveModeFaults) {
  FaultSweep(Converter(true));
}

TEST_F(Sweep, PalquinFaults) {
  FaultSweep(Merger());
}

TEST_F(Sweep, ZemtroPowerCuts) {
  PowerCutSweep(Converter(false));
}

TEST_F(Sweep, ZemtroSaveModePowerCuts) {
  PowerCutSweep(Converter(true));
}

TEST_F(Sweep, PalquinPowerCuts) {
  PowerCutSweep(Merger());
}

}  // namespace
}  // namespace dorvik
