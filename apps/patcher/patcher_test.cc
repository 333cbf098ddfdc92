// In-process tests of the patcher: where targets are looked for, the backwards scan for
// the marker, and what every failing file call leaves behind.
#include "apps/patcher/patcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "apps/patcher/patcher_test_support.h"
#include "gtest/gtest.h"
#include "platform/fault_platform.h"
#include "platform/test_support.h"

namespace dorvik {
namespace {

using patcher_testing::kMarkerOffset;
using patcher_testing::Patched;
using patcher_testing::ProgramBytes;
using platform::FaultPlatform;
using platform::Op;
using platform::ScopedOs;
using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

const PatchTarget kZemtro = kPatchTargets[4];

// Forwards every call to a fault platform and switches its console failure on just
// before the nth console write, so that a run can lose its console at any line.
class ConsoleFailingAt final : public platform::Platform {
 public:
  explicit ConsoleFailingAt(FaultPlatform& inner) : inner_(inner) {}
  // Console writes from the nth on (1 = the next) fail; 0: none fails.
  void FailFrom(int n) {
    fail_from_ = n;
    writes_ = 0;
    inner_.FailConsole(false);
  }
  int ConsoleWrites() const { return writes_; }

  bool ConsoleWrite(std::string_view text) override {
    if (++writes_ == fail_from_) inner_.FailConsole(true);
    return inner_.ConsoleWrite(text);
  }
  uint16_t Create(const std::string& name, platform::Handle* handle) override {
    return inner_.Create(name, handle);
  }
  uint16_t Open(const std::string& name, platform::ShareMode mode,
                platform::Handle* handle) override {
    return inner_.Open(name, mode, handle);
  }
  uint16_t OpenReadOnly(const std::string& name, platform::Handle* handle) override {
    return inner_.OpenReadOnly(name, handle);
  }
  uint16_t Close(platform::Handle handle) override { return inner_.Close(handle); }
  uint16_t Duplicate(platform::Handle handle, platform::Handle* duplicate) override {
    return inner_.Duplicate(handle, duplicate);
  }
  uint16_t Delete(const std::string& name) override { return inner_.Delete(name); }
  uint16_t Rename(const std::string& from, const std::string& to) override {
    return inner_.Rename(from, to);
  }
  uint16_t GetAttributes(const std::string& name, uint16_t* attributes) override {
    return inner_.GetAttributes(name, attributes);
  }
  uint16_t SetAttributes(const std::string& name, uint16_t attributes) override {
    return inner_.SetAttributes(name, attributes);
  }
  uint16_t Seek(platform::Handle handle, int64_t offset, platform::SeekOrigin origin,
                int64_t* position) override {
    return inner_.Seek(handle, offset, origin, position);
  }
  uint16_t Read(platform::Handle handle, void* buffer, uint32_t count, uint32_t* actual) override {
    return inner_.Read(handle, buffer, count, actual);
  }
  uint16_t Write(platform::Handle handle, const void* buffer, uint32_t count,
                 uint32_t* actual) override {
    return inner_.Write(handle, buffer, count, actual);
  }
  uint16_t ForceToDisk(platform::Handle handle) override { return inner_.ForceToDisk(handle); }
  uint16_t LockRegion(platform::Handle handle, int64_t offset, int64_t length) override {
    return inner_.LockRegion(handle, offset, length);
  }
  uint16_t UnlockRegion(platform::Handle handle, int64_t offset, int64_t length) override {
    return inner_.UnlockRegion(handle, offset, length);
  }
  std::string ResolveName(const std::string& name) override { return inner_.ResolveName(name); }
  bool IsRegularFile(const std::string& name) override { return inner_.IsRegularFile(name); }
  bool IsRegularFileExactly(const std::string& name) override {
    return inner_.IsRegularFileExactly(name);
  }
  bool SameFile(const std::string& a, const std::string& b) override {
    return inner_.SameFile(a, b);
  }
  platform::DateTime Now() override { return inner_.Now(); }
  void Delay(uint32_t milliseconds) override { inner_.Delay(milliseconds); }
  std::string OwnPath() override { return inner_.OwnPath(); }
  std::optional<std::string> Environment(const std::string& variable) override {
    return inner_.Environment(variable);
  }
  std::string MachineName() override { return inner_.MachineName(); }
  std::string CurrentDirectory() override { return inner_.CurrentDirectory(); }
  bool OutputIsTerminal() override { return inner_.OutputIsTerminal(); }
  bool InputIsTerminal() override { return inner_.InputIsTerminal(); }
  int ReadKey() override { return inner_.ReadKey(); }

 private:
  FaultPlatform& inner_;
  int fail_from_ = 0;
  int writes_ = 0;
};

// The lines of a console text, each without its line end.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// A root directory with work/ as the current directory and prog/ as the directory of the
// running program; PATH and the program's own path come from a fault platform.
class PatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "work");
    std::filesystem::create_directories(dir_ / "prog");
    previous_directory_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_ / "work");
    os_.SetOwnPath(dir_ / "prog/ssninit");
    os_.SetEnvironment("PATH", std::nullopt);
  }
  void TearDown() override { std::filesystem::current_path(previous_directory_); }

  // Makes a file ("F name"), directory ("D name") or pipe ("P name") below the root.
  void Make(const std::string& entry) {
    std::string path = dir_ / entry.substr(2);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (entry[0] == 'F') WriteWholeFile(path, "x");
    if (entry[0] == 'D') std::filesystem::create_directories(path);
    if (entry[0] == 'P') {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    }
  }

  // Replaces every "$" in text by the root directory.
  std::string Rooted(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '$') {
        out += dir_.path();
      } else {
        out += c;
      }
    }
    return out;
  }

  TempDir dir_;
  FaultPlatform os_;
  ScopedOs scoped_{os_};
  std::filesystem::path previous_directory_;
};

struct FindCase {
  const char* title;
  std::vector<std::string> entries;  // below the root; work/ is the current directory
  std::optional<std::string> path_variable;
  std::string expected;  // "" when the target is not found
};

TEST_F(PatcherTest, FindProgramFileLooksInEachPlaceInOrderUnderBothNames) {
  const std::vector<FindCase> cases = {
      {"the DOS name in the current directory, in another letter case, comes first",
       {"F work/Zemtro.Exe", "F prog/ZEMTRO.EXE"},
       std::nullopt,
       "Zemtro.Exe"},
      {"the native name here comes before the DOS name in a later place",
       {"F work/zemtro", "F prog/ZEMTRO.EXE"},
       std::nullopt,
       "zemtro"},
      {"in one place the DOS name comes before the native name",
       {"F work/zemtro", "F work/ZEMTRO.EXE"},
       std::nullopt,
       "ZEMTRO.EXE"},
      {"the program's directory comes before PATH",
       {"F prog/zemtro", "F a/ZEMTRO.EXE"},
       "$/a",
       "$/prog/zemtro"},
      {"a directory with the target's name does not count",
       {"D work/ZEMTRO.EXE", "F prog/zemtro"},
       std::nullopt,
       "$/prog/zemtro"},
      {"a pipe with the target's name does not count",
       {"P prog/ZEMTRO.EXE", "F a/zemtro"},
       "$/a",
       "$/a/zemtro"},
      {"PATH entries are tried in order and empty ones are skipped",
       {"F b/ZEMTRO.EXE", "F c/ZEMTRO.EXE"},
       "::$/a::$/b:$/c",
       "$/b/ZEMTRO.EXE"},
      {"an entry that ends with a separator gets no second one",
       {"F b/zemtro"},
       "$/b/",
       "$/b/zemtro"},
      {"a relative entry is taken from the current directory",
       {"F work/bb/ZEMTRO.EXE"},
       "/nonexistent:bb",
       "bb/ZEMTRO.EXE"},
      {"an entry that starts at the last character of PATH is not tried",
       {"F work/b/ZEMTRO.EXE"},
       "/nonexistent:b",
       ""},
      {"nor is a PATH of one character", {"F work/b/ZEMTRO.EXE"}, "b", ""},
      {"without PATH only the first two places count", {"F a/ZEMTRO.EXE"}, std::nullopt, ""},
      {"longer or shorter names do not count, nor the native name in another case",
       {"F work/ZEMTRO.EX", "F work/zemtro.exe.bak", "F work/ZEMTRO", "F a/Zemtro"},
       "$/work:$/a",
       ""},
      {"a stray file named like the native name in another case is passed over",
       {"F work/Zemtro", "F prog/ZEMTRO", "F a/zemtro"},
       "$/a",
       "$/a/zemtro"},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.title);
    // Every case starts from empty work/ and prog/ directories.
    std::filesystem::current_path(dir_.path());
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::filesystem::remove_all(entry.path());
    }
    std::filesystem::create_directories(dir_ / "work");
    std::filesystem::create_directories(dir_ / "prog");
    std::filesystem::current_path(dir_ / "work");
    for (const std::string& entry : c.entries) Make(entry);
    os_.SetEnvironment("PATH",
                       c.path_variable ? std::optional(Rooted(*c.path_variable)) : std::nullopt);
    std::string path;
    bool found = FindProgramFile(kZemtro, &path);
    EXPECT_EQ(found, !c.expected.empty());
    EXPECT_EQ(path, c.expected.empty() ? "ZEMTRO.EXE" : Rooted(c.expected));
  }
}

// The scan must find what a search of the whole file finds, for every piece size and
// wherever the marker lies against the piece boundaries.
TEST_F(PatcherTest, FindLastMarkerFindsTheLastMarkerWhateverThePieceSize) {
  std::vector<std::string> contents = {"",          "VoTe",         "oTeQ",      "VoTeQ",
                                       "voteq",     "VoTeQVoTeQ",   "VoTeQxVoT", "VVoTeQQ",
                                       "xxVoTeQxx", "VoTeQxxxxVoTe"};
  for (size_t at = 0; at + 5 <= 23; ++at) {
    std::string bytes(23, 'x');
    bytes.replace(at, 5, "VoTeQ");
    contents.push_back(bytes);
    if (at >= 8) {
      bytes.replace(1, 5, "VoTeQ");
      contents.push_back(bytes);
    }
  }
  std::string file = dir_ / "scan.bin";
  for (const std::string& bytes : contents) {
    WriteWholeFile(file, bytes);
    platform::Handle handle;
    ASSERT_EQ(os_.Open(file, platform::ShareMode::kCompatibility, &handle), platform::kDosOk);
    size_t expected = bytes.rfind("VoTeQ");
    for (size_t block : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{6},
                         size_t{7}, size_t{16}, kScanBlockSize}) {
      SCOPED_TRACE("\"" + bytes + "\" in pieces of " + std::to_string(block));
      std::optional<int64_t> found = -7;
      ASSERT_EQ(FindLastMarker(handle, static_cast<int64_t>(bytes.size()), block, &found), 0);
      if (expected == std::string::npos) {
        EXPECT_FALSE(found.has_value());
      } else {
        EXPECT_EQ(found, std::optional<int64_t>(static_cast<int64_t>(expected)));
      }
    }
    ASSERT_EQ(os_.Close(handle), platform::kDosOk);
  }
}

TEST_F(PatcherTest, FindLastMarkerReadsOnlyThePiecesItNeeds) {
  const size_t size = 3 * kScanBlockSize + 100;
  std::string file = dir_ / "big.bin";
  struct Case {
    size_t block_at;
    std::vector<uint32_t> reads;
  };
  const uint32_t piece = static_cast<uint32_t>(kScanBlockSize);
  for (const Case& c : {Case{size - 40, {piece}}, Case{size - piece - 9, {piece, piece}},
                        Case{20, {piece, piece, piece, 100}}}) {
    WriteWholeFile(file, ProgramBytes(size, {c.block_at}));
    platform::Handle handle;
    ASSERT_EQ(os_.Open(file, platform::ShareMode::kCompatibility, &handle), platform::kDosOk);
    os_.ResetCounts();
    std::optional<int64_t> found;
    ASSERT_EQ(FindLastMarker(handle, static_cast<int64_t>(size), kScanBlockSize, &found), 0);
    EXPECT_EQ(found, std::optional<int64_t>(static_cast<int64_t>(c.block_at + kMarkerOffset)));
    EXPECT_EQ(os_.ReadSizes(), c.reads);
    ASSERT_EQ(os_.Close(handle), platform::kDosOk);
  }
}

// A file that is cut while it is scanned ends before the size read at the start.
TEST_F(PatcherTest, FindLastMarkerReportsAFileThatEndsEarlyAsADiskReadError) {
  std::string file = dir_ / "cut.bin";
  WriteWholeFile(file, ProgramBytes(300, {}));
  platform::Handle handle;
  ASSERT_EQ(os_.Open(file, platform::ShareMode::kCompatibility, &handle), platform::kDosOk);
  std::optional<int64_t> found;
  EXPECT_EQ(FindLastMarker(handle, 400, 64, &found), kExitDiskRead);
  EXPECT_FALSE(found.has_value());
  ASSERT_EQ(os_.Close(handle), platform::kDosOk);
}

// Four targets beside the program, DORVIK.EXE without the marker. A failure at any file
// call ends the run with the error number as exit code, also at the close of the file
// without the marker; the files done before stay patched, the file being worked on is
// unchanged unless the byte was already written, and the files after are not touched.
TEST_F(PatcherTest, EveryFailingFileCallEndsTheRunAndLeavesWhatWasDone) {
  const std::vector<std::string> names = {"HUMLOT.EXE", "DORVIK.EXE", "ZEMTRO.EXE", "PALQUIN.EXE"};
  const size_t block_at = 200;
  const std::string original = ProgramBytes(1000, {block_at});
  const std::string patched = Patched(original, block_at);
  const std::string without_marker = ProgramBytes(1000, {});
  auto original_of = [&](const std::string& name) {
    return name == "DORVIK.EXE" ? without_marker : original;
  };
  struct Fault {
    Op op;
    uint16_t code;
  };
  for (const Fault& fault :
       {Fault{Op::kOpen, platform::kDosSharingViolation}, Fault{Op::kSeek, platform::kDosSeekError},
        Fault{Op::kRead, platform::kDosLockViolation},
        Fault{Op::kWrite, platform::kDosDriveNotReady},
        Fault{Op::kClose, platform::kDosInvalidHandle}}) {
    for (int n = 1;; ++n) {
      SCOPED_TRACE("call " + std::to_string(n) + " of kind " +
                   std::to_string(static_cast<int>(fault.op)));
      for (const std::string& name : names) {
        WriteWholeFile(dir_ / ("prog/" + name), original_of(name));
      }
      os_.ClearFaults();
      os_.ResetCounts();
      os_.CaptureConsole(true);
      os_.ClearConsole();
      os_.FailNth(fault.op, n, fault.code);
      int code = RunPatcher();
      const std::string& console = os_.ConsoleText();
      if (os_.Calls(fault.op) < n) {
        EXPECT_EQ(code, kExitMarkerMissing);
        EXPECT_NE(console.find(kThanksLine), std::string::npos);
        break;
      }
      EXPECT_EQ(code, fault.code);
      EXPECT_EQ(console.find(kThanksLine), std::string::npos);
      // The file being worked on is the last one opened.
      size_t failing = 0;
      for (size_t i = 0; i < names.size(); ++i) {
        if (console.find("Opening " + dir_ / ("prog/" + names[i]) + " file") != std::string::npos) {
          failing = i;
        }
      }
      std::string last_line = console.substr(console.rfind('\n', console.size() - 2) + 1);
      EXPECT_EQ(last_line.rfind("ERROR: I/O error " + std::to_string(fault.code) + " (", 0), 0u)
          << last_line;
      EXPECT_NE(last_line.find(" " + dir_ / ("prog/" + names[failing]) + "\n"), std::string::npos)
          << last_line;
      for (size_t i = 0; i < names.size(); ++i) {
        bool done = i < failing || (i == failing && fault.op == Op::kClose);
        EXPECT_EQ(ReadWholeFile(dir_ / ("prog/" + names[i])),
                  done && names[i] != "DORVIK.EXE" ? patched : original_of(names[i]))
            << names[i];
      }
    }
  }
  os_.ClearFaults();
}

// Three targets beside the program, the middle one without the marker. The console fails
// from each line of the run on: the run ends there with 101 and no further line, an open
// file is closed without being written, and a target is patched exactly when its
// "Modifying" line was written before the failure.
TEST_F(PatcherTest, AFailingConsoleWriteEndsTheRunAtThatLine) {
  const std::string original = ProgramBytes(1000, {200});
  const std::string without_marker = ProgramBytes(1000, {});
  auto put_targets = [&] {
    WriteWholeFile(dir_ / "prog/HUMLOT.EXE", original);
    WriteWholeFile(dir_ / "prog/DORVIK.EXE", without_marker);
    WriteWholeFile(dir_ / "prog/PALQUIN.EXE", original);
  };
  ConsoleFailingAt console(os_);
  ScopedOs scoped(console);
  os_.CaptureConsole(true);

  // The run without a failure gives the lines to expect.
  put_targets();
  console.FailFrom(0);
  ASSERT_EQ(RunPatcher(), kExitMarkerMissing);
  const std::vector<std::string> all_lines = SplitLines(os_.ConsoleText());
  ASSERT_EQ(all_lines.size(), 14u) << os_.ConsoleText();
  ASSERT_EQ(console.ConsoleWrites(), 14);
  auto line_number = [&](const std::string& line) {
    auto at = std::find(all_lines.begin(), all_lines.end(), line);
    EXPECT_NE(at, all_lines.end()) << line;
    return static_cast<int>(at - all_lines.begin()) + 1;
  };

  for (int n = 1; n <= static_cast<int>(all_lines.size()); ++n) {
    SCOPED_TRACE("console fails from line " + std::to_string(n) + ": " + all_lines[n - 1]);
    put_targets();
    os_.ClearConsole();
    os_.ResetCounts();
    console.FailFrom(n);
    EXPECT_EQ(RunPatcher(), kExitDiskWrite);
    EXPECT_EQ(console.ConsoleWrites(), n);
    std::string before;
    for (int i = 0; i < n - 1; ++i) before += all_lines[i] + "\n";
    EXPECT_EQ(os_.ConsoleText(), before);
    // Every file opened was closed again, and only the patches were written.
    EXPECT_EQ(os_.Calls(Op::kClose), os_.Calls(Op::kOpen));
    size_t patches = 0;
    for (const std::string& name : {std::string("HUMLOT.EXE"), std::string("PALQUIN.EXE")}) {
      std::string path = dir_ / ("prog/" + name);
      bool patched = n > line_number("Modifying " + path);
      patches += patched ? 1 : 0;
      EXPECT_TRUE(ReadWholeFile(path) == (patched ? Patched(original, 200) : original))
          << name << (patched ? " is not patched" : " is changed");
    }
    EXPECT_TRUE(ReadWholeFile(dir_ / "prog/DORVIK.EXE") == without_marker);
    EXPECT_EQ(os_.WriteSizes().size(), patches);
  }

  // The report of a failed file call that cannot be written does not change the exit
  // code: the failed call ended the run.
  put_targets();
  os_.ClearConsole();
  console.FailFrom(4);
  os_.FailNth(Op::kOpen, 1, platform::kDosSharingViolation);
  EXPECT_EQ(RunPatcher(), platform::kDosSharingViolation);
  EXPECT_EQ(console.ConsoleWrites(), 4);
  EXPECT_EQ(os_.ConsoleText(), all_lines[0] + "\n" + all_lines[1] + "\n" + all_lines[2] + "\n");
  EXPECT_TRUE(ReadWholeFile(dir_ / "prog/HUMLOT.EXE") == original);
  console.FailFrom(0);
  os_.ClearFaults();
}

TEST_F(PatcherTest, AFullDiskEndsTheRunWithADiskWriteErrorAndTheFileUnchanged) {
  const std::string original = ProgramBytes(500, {100});
  WriteWholeFile(dir_ / "prog/ZEMTRO.EXE", original);
  os_.SetDiskSpace(0);
  os_.CaptureConsole(true);
  EXPECT_EQ(RunPatcher(), kExitDiskWrite);
  std::string path = dir_ / "prog/ZEMTRO.EXE";
  EXPECT_NE(os_.ConsoleText().find("Modifying " + path +
                                   "\nERROR: I/O error 101 (disk write "
                                   "error: the disk is full) writing " +
                                   path + "\n"),
            std::string::npos)
      << os_.ConsoleText();
  EXPECT_EQ(ReadWholeFile(path), original);
}

}  // namespace
}  // namespace dorvik
