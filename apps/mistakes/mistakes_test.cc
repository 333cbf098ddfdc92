// Ordinary mistakes made with the built programs on copies of the sample: the source
// given as its own target, files that are not contact databases, stray options, names
// with dots, a database with fewer or more keys than the program, and stop signals. Each
// mistake is refused with a line on standard error and a non-zero exit code, and leaves
// every file of the folder byte for byte (and by name) as it was; or, where the issue is
// not a mistake but a state to mend, the run ends with a sound database.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/format/data_format.h"
#include "gtest/gtest.h"
#include "platform/test_support.h"
#include "testing/program_test_support.h"

namespace dorvik {
namespace {

namespace fs = std::filesystem;
using program_test::Quote;
using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs program in dir with no input; standard output and standard error apart (the error
// output goes to a file outside dir, so that the folder holds only what the run left).
Outcome RunIn(const std::string& dir, const std::string& program,
              const std::vector<std::string>& parameters, const std::string& err_file) {
  std::string command = "cd " + Quote(dir) + " && PATH= " + Quote(program);
  for (const std::string& p : parameters) command += " " + Quote(p);
  command += " 2>" + Quote(err_file) + " </dev/null";
  Outcome run;
  // The test runs programs it built, through a shell, with words it quoted itself.
  FILE* pipe = ::popen(command.c_str(), "r");  // NOLINT(cert-env33-c)
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  const int status = ::pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = ReadWholeFile(err_file);
  return run;
}

// Every file of a folder by name, with its bytes.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), dir).string()] = ReadWholeFile(entry.path().string());
    }
  }
  return files;
}

class MistakesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = work_.path() + "/db";
    err_ = work_.path() + "/stderr";
    fs::create_directories(dir_);
    for (const char* ext : {".DAT", ".IXN"}) {
      fs::copy_file(std::string(DORVIK_SAMPLES) + "/SAMPLE" + ext, dir_ + "/SAMPLE" + ext);
    }
  }
  Outcome Zemtro(const std::vector<std::string>& parameters) {
    return RunIn(dir_, DORVIK_ZEMTRO_PATH, parameters, err_);
  }
  Outcome Program(const std::string& program, const std::vector<std::string>& parameters) {
    return RunIn(dir_, program, parameters, err_);
  }
  // A converted copy of the sample, as a contact database named name.
  void Convert(const std::string& name) { ASSERT_EQ(Zemtro({"SAMPLE", name}).code, 0) << name; }
  // dorvik check's verdict on a database of the folder.
  Outcome Check(const std::string& name) {
    return RunIn(dir_, DORVIK_TOOL_PATH, {"check", name}, err_);
  }

  TempDir work_;
  std::string dir_;
  std::string err_;
};

// Each mistake: the program and its arguments, the files it finds, the exit code, and a
// piece of what it says on standard error. The folder is compared before and after.
TEST_F(MistakesTest, EachMistakeIsRefusedAndChangesNoFile) {
  Convert("GOOD");
  std::mt19937 random(7);
  std::string noise(5000, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const std::string good = ReadWholeFile(dir_ + "/GOOD.DAT");
  std::string wide = good;  // a store of 512-byte sections: another record length
  PutInt32(reinterpret_cast<unsigned char*>(wide.data()) + kDataSectionLength, 512);
  WriteWholeFile(dir_ + "/NOTES.DAT", "Call Anna back on Monday.\n");
  WriteWholeFile(dir_ + "/EMPTY.DAT", "");
  WriteWholeFile(dir_ + "/NOISE.DAT", noise);
  WriteWholeFile(dir_ + "/CUT.DAT", good.substr(0, 12));
  WriteWholeFile(dir_ + "/WIDE.DAT", wide);
  fs::copy_file(dir_ + "/GOOD.IX", dir_ + "/WIDE.IX");
  fs::create_hard_link(dir_ + "/SAMPLE.DAT", dir_ + "/LINKED.DAT");
  fs::create_directories(dir_ + "/sub");

  const std::string zemtro = DORVIK_ZEMTRO_PATH;
  const std::string palquin = DORVIK_PALQUIN_PATH;
  const std::string dorvik = DORVIK_TOOL_PATH;
  const struct Case {
    std::string program;
    std::vector<std::string> parameters;
    int code;
    std::string says;  // on standard error ("" when the usage text says it)
  } cases[] = {
      // The source given as its own target, under any spelling or link.
      {zemtro, {"SAMPLE", "SAMPLE"}, 1, "never written over its own source"},
      {zemtro, {"SAMPLE", "./sample"}, 1, "never written over its own source"},
      {zemtro, {"sample.dat", "sub/../SAMPLE.DAT"}, 1, "never written over its own source"},
      {zemtro, {"SAMPLE", "LINKED"}, 1, "never written over its own source"},
      // Files that are not contact databases, as a target, a master, or for the tool.
      {zemtro, {"SAMPLE", "NOTES"}, 1, "is not a contact database"},
      {zemtro, {"SAMPLE", "EMPTY"}, 1, "is not a contact database"},
      {zemtro, {"SAMPLE", "NOISE"}, 1, "is not a contact database"},
      {zemtro, {"SAMPLE", "CUT"}, 1, "is not a contact database"},
      {zemtro, {"SAMPLE", "WIDE"}, 1, "is not a contact database"},
      {palquin, {"SAMPLE", "GOOD"}, 1, "is not a contact database"},
      {palquin, {"NOTES", "GOOD"}, 1, "is not a contact database"},
      {dorvik, {"check", "SAMPLE"}, 2, "is not a contact database"},
      {dorvik, {"rebuild", "SAMPLE"}, 2, "is not a contact database"},
      {dorvik, {"reorganise", "NOTES"}, 2, "is not a contact database"},
      {dorvik, {"rebuild", "WIDE"}, 2, "is not a contact database"},
      // Options that are not the program's.
      {zemtro, {"SAMPLE", "SV", "--savex"}, 1, ""},
      {zemtro, {"SAMPLE", "SV", "/S", "extra"}, 1, ""},
      {zemtro, {"-q", "SV"}, 1, ""},
      {palquin, {"-x", "GOOD"}, 1, "unknown option -x"},
      {palquin, {"MASTER", "--merge", "GOOD"}, 1, "unknown option --merge"},
      {DORVIK_SSNINIT_PATH, {"--frob"}, 1, "nothing was patched"},
  };
  for (const Case& c : cases) {
    std::string line = fs::path(c.program).filename().string();
    for (const std::string& p : c.parameters) line += " " + p;
    SCOPED_TRACE(line);
    const auto before = Snapshot(dir_);
    const Outcome run = Program(c.program, c.parameters);
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    if (!c.says.empty()) {
      EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    EXPECT_TRUE(Snapshot(dir_) == before) << "the folder changed";
  }
}

// Damage inside files that pass the test of identity stays a case for the repairs: the
// program mends the database and converts into it.
TEST_F(MistakesTest, DamagedContactDatabasesAreStillRepaired) {
  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> damages = {
      {"not closed properly",
       [](const std::string& base) {
         std::string data = ReadWholeFile(base + ".DAT");
         data[kDataModified] = 1;
         WriteWholeFile(base + ".DAT", data);
       }},
      {"index file missing", [](const std::string& base) { fs::remove(base + ".IX"); }},
      {"index file cut to its headers",
       [](const std::string& base) {
         WriteWholeFile(base + ".IX", ReadWholeFile(base + ".IX").substr(0, 6000));
         std::string data = ReadWholeFile(base + ".DAT");
         data[kDataModified] = 1;
         WriteWholeFile(base + ".DAT", data);
       }},
  };
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    const std::string name = "D" + std::to_string(&damage - &damages[0].second);
    Convert(name);
    damage(dir_ + "/" + name);
    const Outcome run = Zemtro({"SAMPLE", name});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(Check(name).code, 0) << what;
  }
}

// Only the suite's own extensions are taken off a name: two backups whose names differ
// after a dot are two databases, each with the sample's 301 contacts.
TEST_F(MistakesTest, DotsInsideNamesAreKept) {
  Convert("backup.2024-01");
  Convert("backup.2024-02.dat");
  for (const char* name : {"backup.2024-01", "backup.2024-02"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::exists(dir_ + "/" + name + ".DAT"));
    const Outcome check = Check(name);
    EXPECT_EQ(check.code, 0) << check.err;
    EXPECT_NE((check.out + check.err).find("301 records"), std::string::npos) << check.out;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/backup.DAT"));
}

// Programs switched to six keys find a five-key database: it is rebuilt with six keys
// first, so every contact gets every key. A five-key program refuses a six-key database
// (it could not keep the sixth key).
TEST_F(MistakesTest, ADatabaseWithOtherKeysIsRebuiltOrRefused) {
  const std::string six = work_.path() + "/six";
  fs::create_directories(six);
  fs::copy_file(DORVIK_ZEMTRO_PATH, six + "/zemtro");
  ASSERT_EQ(RunIn(six, DORVIK_SSNINIT_PATH, {}, err_).code, 0);
  Convert("FIVE");
  Outcome run = RunIn(dir_, six + "/zemtro", {"SAMPLE", "FIVE"}, err_);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("has 5 keys; it is rebuilt with 6 first"), std::string::npos);
  std::string data = ReadWholeFile(dir_ + "/FIVE.DAT");
  EXPECT_EQ(GetInt32(reinterpret_cast<const unsigned char*>(data.data()) + kDataKeyCount), 6);
  const Outcome check = Check("FIVE");
  EXPECT_EQ(check.code, 0) << check.out << check.err;
  EXPECT_NE((check.out + check.err).find("602 records"), std::string::npos) << check.out;

  const auto before = Snapshot(dir_);
  run = Zemtro({"SAMPLE", "FIVE"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("has 6 keys; this program maintains 5"), std::string::npos) << run.err;
  run = Program(DORVIK_TOOL_PATH, {"rebuild", "FIVE"});
  EXPECT_EQ(run.code, 2);
  EXPECT_TRUE(Snapshot(dir_) == before) << "the folder changed";
}

// SIGTERM, SIGHUP and SIGINT at several moments of a conversion and of a merge end the
// program through its exit chain: the database is closed properly (mark 0) and sound,
// and a second signal while it closes does not cut the close short.
TEST_F(MistakesTest, StopSignalsCloseTheDatabaseProperly) {
  Convert("PART");
  int stopped = 0;
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    for (int delay_ms : {60, 150, 300}) {
      for (bool merge : {false, true}) {
        SCOPED_TRACE(std::to_string(signal) + " after " + std::to_string(delay_ms) + " ms" +
                     (merge ? " of a merge" : " of a conversion"));
        const std::string target = "T" + std::to_string(stopped);
        const pid_t pid = ::fork();
        if (pid == 0) {
          if (::chdir(dir_.c_str()) != 0) ::_exit(99);
          if (::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(98);
          if (merge) {
            ::execl(DORVIK_PALQUIN_PATH, DORVIK_PALQUIN_PATH, target.c_str(), "PART", "PART",
                    static_cast<char*>(nullptr));
          } else {
            ::execl(DORVIK_ZEMTRO_PATH, DORVIK_ZEMTRO_PATH, "SAMPLE", target.c_str(),
                    static_cast<char*>(nullptr));
          }
          ::_exit(97);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        ::kill(pid, signal);
        ::kill(pid, signal);  // a second one while it closes
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Only a program that had not started yet (no database made) may die of it.
        if (WIFSIGNALED(status)) {
          EXPECT_FALSE(fs::exists(dir_ + "/" + target + ".DAT")) << "killed while it worked";
          continue;
        }
        const int code = WEXITSTATUS(status);
        EXPECT_TRUE(code == 0 || code == 128 + signal || (merge && code == 1)) << code;
        if (!fs::exists(dir_ + "/" + target + ".DAT")) continue;  // stopped before the make
        const std::string data = ReadWholeFile(dir_ + "/" + target + ".DAT");
        ASSERT_GT(data.size(), static_cast<size_t>(kDataModified));
        EXPECT_EQ(data[kDataModified], 0) << "the modified mark is left set";
        const Outcome check = Check(target);
        EXPECT_EQ(check.code, 0) << check.out << check.err;
        ++stopped;
      }
    }
  }
  EXPECT_GT(stopped, 0);
}

}  // namespace
}  // namespace dorvik
