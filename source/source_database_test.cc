/*
 * Tests the source database reader end to end against files built by source_testing helpers. The
 * tests cover record counts, walk order over single pages and trees of many shapes, what a close
 * writes back, read-only opens, how often the cache reads pages, page numbers above 16 bits, long
 * paths and missing files. Fatal cases run in child processes and check the exit code, the tail of
 * LKFATAL.ERR and the console message. The fixture's hook exits with 86 so that an unexpected
 * fatal error is visible, and TearDown closes the database because its state is global.
 */
#include "source/source_database.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/fault_platform.h"
#include "platform/heap.h"
#include "platform/test_support.h"
#include "source/fatal_error.h"
#include "source/keyfile.h"
#include "source/status.h"
#include "source/test_fixture.h"

namespace dorvik {
namespace {

using platform::FaultPlatform;
using platform::Op;
using platform::ScopedOs;
using source_testing::ChildOutcome;
using source_testing::DataFile;
using source_testing::HeaderRecord;
using source_testing::IndexFile;
using source_testing::Item;
using source_testing::Page;
using source_testing::RunInChild;
using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

std::string Tag(const SourceRecordBuffer& record) {
  // This reads the first text field, whose length byte is at offset 4 and whose characters start
  // at 5. For records built from Tags, it tells which data record was delivered.
  return std::string(reinterpret_cast<const char*>(&record[5]), record[4]);
}

std::vector<std::string> Tags(int count) {
  std::vector<std::string> tags;
  // The tags are "R1" to "Rn", one per data record in record order, so delivered tags match
  // reference numbers.
  for (int i = 1; i <= count; ++i) tags.push_back("R" + std::to_string(i));
  return tags;
}

// A tree of the given height with per_page items on every page, pages numbered in
// pre-order (the root is page 1) and data references numbered in key order from 1.
int32_t BuildTree(int height, int per_page, std::vector<std::string>& pages, int32_t& next_ref) {
  // The page number is reserved before any child is built, which numbers pages in pre-order.
  // References are drawn in order: left subtree, then each item followed by its own subtree. For
  // example, a height of 2 with 2 items per page gives the root as page 1 with references 3 and 6,
  // and leaves 2, 3 and 4 holding 1–2, 4–5 and 7–8.
  pages.emplace_back();
  auto number = static_cast<int32_t>(pages.size());
  int32_t left = height > 1 ? BuildTree(height - 1, per_page, pages, next_ref) : 0;
  std::vector<Item> items;
  for (int i = 0; i < per_page; ++i) {
    Item item{next_ref++, 0, "K"};
    if (height > 1) item.child = BuildTree(height - 1, per_page, pages, next_ref);
    items.push_back(item);
  }
  // The slot is written by index only after all children exist, because the recursive emplace_back
  // calls may reallocate the vector.
  pages[static_cast<size_t>(number) - 1] = Page(left, items);
  return number;
}

class SourceDatabaseTest : public ::testing::Test {
 protected:
  // A fatal error here would end the test program at once: make it fail loudly.
  void SetUp() override {
    SourceFatalHook = [] {
      std::fprintf(stderr, "unexpected fatal source error %d\n", SourceError);
      // std::_Exit ends the process at once with code 86, running no exit procedures or
      // destructors.
      std::_Exit(86);
    };
  }
  void TearDown() override {
    // Closing a database that is not open is harmless, so this runs after every test.
    CloseSourceDatabase();
    SourceFatalHook = nullptr;
  }

  void Write(const std::string& data, const std::string& index) {
    WriteWholeFile(name_ + ".DAT", data);
    WriteWholeFile(name_ + ".IXN", index);
  }

  // Opens the database and reads until ReadNextSource reports the end.
  std::vector<std::string> ReadAll(SourceAccess access = SourceAccess::kReadWrite) {
    std::vector<std::string> tags;
    EXPECT_TRUE(OpenSourceDatabase(name_, access));
    SourceRecordBuffer record{};
    while (ReadNextSource(record)) tags.push_back(Tag(record));
    return tags;
  }

  TempDir dir_;
  // dir_ is declared first, so it exists when name_ is built from its path.
  std::string name_ = dir_ / "SRC";
};

TEST_F(SourceDatabaseTest, RecordCountIsUsedRecordsLessOne) {
  struct Case {
    int records;
    int32_t free_count;
    int32_t expected;
  };
  // A file with 0 records still has its header, so 1 - 0 - 2 = -1; with 1 record the result is 0.
  for (Case c : {Case{0, 0, -1}, Case{1, 0, 0}, Case{5, 2, 2}}) {
    Write(DataFile(Tags(c.records), c.free_count), IndexFile(0, {}));
    ASSERT_TRUE(OpenSourceDatabase(name_));
    EXPECT_EQ(SourceRecordCount(), c.expected) << c.records << " records";
    CloseSourceDatabase();
  }
  // A damaged free count makes the count negative, never a crash.
  Write(DataFile(Tags(2), 1000), IndexFile(0, {}));
  ASSERT_TRUE(OpenSourceDatabase(name_));
  EXPECT_EQ(SourceRecordCount(), -999);
}

TEST_F(SourceDatabaseTest, EmptyTreeEndsAtOnceAndClosesBothFiles) {
  // The index header has root 0, which is an empty tree, and its bytes after the header are filled
  // with 'g'.
  Write(DataFile(Tags(2)), HeaderRecord(0, 0, 0, 2045, 2045, 'g'));
  EXPECT_TRUE(ReadAll().empty());
  // Closed: record 0 of the index was written back, and reading on stays at the end.
  EXPECT_EQ(ReadWholeFile(name_ + ".IXN"), HeaderRecord(0, 0, 0, 2045, 2045));
  SourceRecordBuffer record{};
  EXPECT_FALSE(ReadNextSource(record));
}

TEST_F(SourceDatabaseTest, SinglePageOfThreeItemsInItemOrder) {
  // The walk does not compare keys: the items' order is the order delivered.
  Write(DataFile(Tags(3)), IndexFile(1, {Page(0, {{2, 0, "B"}, {3, 0, "A"}, {1, 0, "C"}})}));
  EXPECT_EQ(ReadAll(), (std::vector<std::string>{"R2", "R3", "R1"}));
}

TEST_F(SourceDatabaseTest, TreesOfAnyDepthInKeyOrder) {
  struct Case {
    int height;
    int per_page;
  };
  // The cases range from 60 items per page to ten levels of one item each, and several need more
  // pages than the cache has buffers.
  for (Case c : {Case{2, 3}, Case{3, 4}, Case{2, 60}, Case{7, 2}, Case{10, 1}}) {
    std::vector<std::string> pages;
    int32_t next_ref = 1;
    int32_t root = BuildTree(c.height, c.per_page, pages, next_ref);
    Write(DataFile(Tags(next_ref - 1)), IndexFile(root, pages));
    EXPECT_EQ(ReadAll(), Tags(next_ref - 1)) << "height " << c.height;
  }
}

TEST_F(SourceDatabaseTest, HeaderRecordsKeepTheirFirst14BytesAndZerosAfter) {
  std::vector<std::string> pages;
  int32_t next_ref = 1;
  BuildTree(2, 2, pages, next_ref);
  // The data header keeps a first-free of 7 and a root of 99, and the index header a first-free of
  // -1 and a free count of 3. None of these values stops the walk or the count.
  std::string data = HeaderRecord(7, 0, 99, 251, 251, 'd') + DataFile(Tags(8)).substr(251);
  std::string index = HeaderRecord(-1, 3, 1, 2045, 2045, 'i');
  for (const std::string& page : pages) index += page;
  Write(data, index);
  EXPECT_EQ(ReadAll().size(), 8u);
  std::string data_after = ReadWholeFile(name_ + ".DAT");
  std::string index_after = ReadWholeFile(name_ + ".IXN");
  // The header fields survive the round trip, the fill bytes become zeros, and every later record
  // is unchanged.
  EXPECT_EQ(data_after, HeaderRecord(7, 0, 99, 251, 251) + data.substr(251));
  EXPECT_EQ(index_after, HeaderRecord(-1, 3, 1, 2045, 2045) + index.substr(2045));
}

// A tool that only looks at a database opens it read-only: the walk is the same, nothing
// is written back at the close, and files without write permission can be read. Opened
// for reading and writing, as the converter opens it, such files are refused.
TEST_F(SourceDatabaseTest, AReadOnlyOpenChangesNoByteAndReadsReadOnlyFiles) {
  std::vector<std::string> pages;
  int32_t next_ref = 1;
  BuildTree(2, 2, pages, next_ref);
  const std::string data = HeaderRecord(7, 0, 99, 251, 251, 'd') + DataFile(Tags(8)).substr(251);
  std::string index = HeaderRecord(-1, 3, 1, 2045, 2045, 'i');
  for (const std::string& page : pages) index += page;
  Write(data, index);
  // The walk order is the same as for a read-write open.
  EXPECT_EQ(ReadAll(SourceAccess::kReadOnly), Tags(8));
  EXPECT_TRUE(ReadWholeFile(name_ + ".DAT") == data);
  EXPECT_TRUE(ReadWholeFile(name_ + ".IXN") == index);

  // Closed before the end of the walk, and with files nobody may write.
  for (const char* extension : {".DAT", ".IXN"}) {
    // Both files are made read-only for everyone.
    ASSERT_EQ(::chmod((name_ + extension).c_str(), 0444), 0);
  }
  // A read-write open of a read-only file fails with access denied and is not fatal.
  EXPECT_FALSE(OpenSourceDatabase(name_));
  EXPECT_EQ(SourceError, platform::kDosAccessDenied);
  ASSERT_TRUE(OpenSourceDatabase(name_, SourceAccess::kReadOnly));
  SourceRecordBuffer record{};
  ASSERT_TRUE(ReadNextSource(record));
  EXPECT_EQ(Tag(record), "R1");
  // The database is closed in the middle of the walk; the read-only close still writes nothing.
  CloseSourceDatabase();
  EXPECT_TRUE(ReadWholeFile(name_ + ".DAT") == data);
  EXPECT_TRUE(ReadWholeFile(name_ + ".IXN") == index);
}

TEST_F(SourceDatabaseTest, CacheKeepsThePathWhilePagesComeAndGo) {
  // A root of 40 items over 41 leaves: more pages than buffers, yet every page is read
  // once, because the root is used again after every leaf and so is never the oldest.
  std::vector<std::string> pages;
  int32_t next_ref = 1;
  // One root of 40 items over 41 leaves makes 42 pages, 11 more than the 31 buffers.
  BuildTree(2, 40, pages, next_ref);
  Write(DataFile(Tags(next_ref - 1)), IndexFile(1, pages));
  FaultPlatform os;
  ScopedOs scoped(os);
  ASSERT_TRUE(OpenSourceDatabase(name_));
  // Counts restart after the open, so the index header read, also 2045 bytes, is not counted
  // below. The data reads are 251 bytes and are not counted either.
  os.ResetCounts();
  SourceRecordBuffer record{};
  int read = 0;
  while (ReadNextSource(record)) ++read;
  EXPECT_EQ(read, next_ref - 1);
  int page_reads = 0;
  for (uint32_t size : os.ReadSizes()) page_reads += size == 2045 ? 1 : 0;
  EXPECT_EQ(page_reads, 42);
}

TEST_F(SourceDatabaseTest, PageNumbersAbove32767) {
  // Page 65537 would share its low 16 bits with page 1. The file is sparse.
  {
    std::ofstream out(name_ + ".IXN", std::ios::binary);
    // IndexFile stores its one page as page 1, a leaf with references 1 and 2. The root at page
    // 65537 has page 1 as its left child and delivers reference 3 last.
    out << IndexFile(65537, {Page(0, {{1, 0, "A"}, {2, 0, "B"}})});
    // Seeking past the end leaves a hole in the file up to page 65537.
    out.seekp(std::streamoff{65537} * 2045);
    out << Page(1, {{3, 0, "C"}});
  }
  WriteWholeFile(name_ + ".DAT", DataFile(Tags(3)));
  EXPECT_EQ(ReadAll(), Tags(3));
}

TEST_F(SourceDatabaseTest, LongNamesAreNotCut) {
  // A directory name of 90 characters makes the full path longer still.
  std::string deep = dir_ / std::string(90, 'd');
  std::filesystem::create_directory(deep);
  name_ = deep + "/SOURCE";
  Write(DataFile(Tags(1)), IndexFile(1, {Page(0, {{1, 0, "A"}})}));
  EXPECT_EQ(ReadAll(), Tags(1));
}

TEST_F(SourceDatabaseTest, MissingFilesAreReportedNotFatal) {
  // With neither file present, the data file's open fails with system code 2.
  EXPECT_FALSE(OpenSourceDatabase(name_));
  EXPECT_EQ(SourceError, 2);
  WriteWholeFile(name_ + ".DAT", DataFile(Tags(1)));
  // With only the data file present, the index open fails with the same code, after the data file
  // has opened.
  EXPECT_FALSE(OpenSourceDatabase(name_));
  EXPECT_EQ(SourceError, 2);
}

// --- Fatal errors, each in a child process.

// The tail of the report: the error line and the file lines.
std::string ReportTail(int error, const std::string& file, int32_t record) {
  return "Error " + std::to_string(error) + ": " + kFatalExplanation + "\r\n\r\nFile: " + file +
         "\r\nRecord: " + std::to_string(record) + "\r\n";
}

// Reads the database SRC in dir to its end in a child; the child ends with
// kBodyReturned when no fatal error ended it first.
ChildOutcome ReadAllInChild(const TempDir& dir,
                            const std::function<void(FaultPlatform&)>& setup = nullptr) {
  return RunInChild(dir.path(), [&](FaultPlatform& os) {
    SourceLibraryStartup();
    if (setup) setup(os);
    // Exit code 50 marks a failed open, distinct from the fatal exit code and from kBodyReturned.
    if (!OpenSourceDatabase("SRC")) platform::HaltProgram(50);
    SourceRecordBuffer record{};
    while (ReadNextSource(record)) {
    }
  });
}

TEST(SourceFatalTest, DamagedFilesEndInTheReport) {
  std::string good_index = IndexFile(1, {Page(0, {{1, 0, "A"}, {2, 0, "B"}})});
  std::string two = DataFile(Tags(2));
  struct Case {
    const char* what;
    std::string data;
    std::string index;
    int error;
    const char* file;
    int32_t record;
  };
  // The expected errors trace as follows. 100 bytes or 2000 bytes is less than a whole record 0.
  // 600 / 251 gives records 0 and 1 only, so reference 2 is outside. 2045 bytes is only the
  // header, so root page 1 is outside. 5000 / 2045 gives pages 0 and 1, so left child 2 is
  // outside. A page that reaches itself, or two pages that reach each other, is entered twice.
  const Case cases[] = {
      {"data header gives 250", DataFile(Tags(2), 0, 250), good_index, 1003, "SRC.DAT", 0},
      {"index header gives 2044", two, IndexFile(1, {}, 2044), 1004, "SRC.IXN", 0},
      {"data file cut inside record 0", two.substr(0, 100), good_index, 100, "SRC.DAT", 0},
      {"index file cut inside record 0", two, good_index.substr(0, 2000), 100, "SRC.IXN", 0},
      {"data file cut inside record 2", two.substr(0, 600), good_index, 1012, "SRC.DAT", 2},
      {"index cut before its root page", two, good_index.substr(0, 2045), 1011, "SRC.IXN", 1},
      {"index cut inside a leaf", two,
       IndexFile(1, {Page(2, {{1, 0, "A"}}), Page(0, {{2, 0, "B"}})}).substr(0, 5000), 1011,
       "SRC.IXN", 2},
      {"item count 61", two, IndexFile(1, {Page(0, {{1, 0, "A"}}, 61)}), 1010, "SRC.IXN", 1},
      {"child page past the end", two, IndexFile(1, {Page(0, {{1, 7, "A"}})}), 1011, "SRC.IXN", 7},
      {"negative child page", two, IndexFile(1, {Page(-3, {{1, 0, "A"}})}), 1011, "SRC.IXN", -3},
      {"root past the end", two, IndexFile(9, {}), 1011, "SRC.IXN", 9},
      {"page points to itself", two, IndexFile(1, {Page(1, {{1, 0, "A"}})}), 1013, "SRC.IXN", 1},
      {"two pages point to each other", two,
       IndexFile(1, {Page(2, {{1, 0, "A"}}), Page(0, {{2, 1, "B"}})}), 1013, "SRC.IXN", 1},
      {"data reference past the end", two, IndexFile(1, {Page(0, {{1, 0, "A"}, {3, 0, "C"}})}),
       1012, "SRC.DAT", 3},
      {"data reference to the header", two, IndexFile(1, {Page(0, {{0, 0, "A"}})}), 1012, "SRC.DAT",
       0},
      {"negative data reference", two, IndexFile(1, {Page(0, {{-5, 0, "A"}})}), 1012, "SRC.DAT",
       -5},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteWholeFile(dir / "SRC.DAT", c.data);
    WriteWholeFile(dir / "SRC.IXN", c.index);
    ChildOutcome outcome = ReadAllInChild(dir);
    EXPECT_EQ(outcome.exit_code, kSourceFatalExitCode) << c.what;
    std::string report = ReadWholeFile(dir / "LKFATAL.ERR");
    // Only the tail is compared, because the report's first line carries the time.
    EXPECT_TRUE(report.ends_with(ReportTail(c.error, c.file, c.record))) << c.what << "\n"
                                                                         << report;
    EXPECT_NE(outcome.console.find("\n" + std::to_string(c.error) + ": "), std::string::npos)
        << c.what;
  }
}

TEST(SourceFatalTest, EveryFailingFileOperationEndsInTheReport) {
  // Count the calls of a clean run, then fail each of them in turn.
  std::vector<std::string> pages;
  int32_t next_ref = 1;
  BuildTree(2, 2, pages, next_ref);
  std::string data = DataFile(Tags(next_ref - 1));
  std::string index = IndexFile(1, pages);
  std::map<Op, int> calls;
  {
    TempDir dir;
    WriteWholeFile(dir / "SRC.DAT", data);
    WriteWholeFile(dir / "SRC.IXN", index);
    // An exit procedure prints the call counts at the end of the clean run. The counts restart
    // after setup, so they cover the open, the walk and the close.
    ChildOutcome outcome = ReadAllInChild(dir, [](FaultPlatform& os) {
      platform::RegisterExitProcedure([] {
        auto& counted = static_cast<FaultPlatform&>(platform::Os());
        std::string line;
        for (Op op : {Op::kOpen, Op::kSeek, Op::kRead, Op::kWrite, Op::kClose}) {
          line += std::to_string(counted.Calls(op)) + " ";
        }
        counted.ConsoleWrite(line);
      });
      os.ResetCounts();
    });
    ASSERT_EQ(outcome.exit_code, source_testing::kBodyReturned);
    std::istringstream counts(outcome.console);
    for (Op op : {Op::kOpen, Op::kSeek, Op::kRead, Op::kWrite, Op::kClose}) counts >> calls[op];
  }
  EXPECT_EQ(calls[Op::kOpen], 2);
  EXPECT_EQ(calls[Op::kWrite], 2);  // record 0 of both files at close
  EXPECT_EQ(calls[Op::kClose], 2);
  for (auto [op, count] : calls) {
    for (int n = 1; n <= count; ++n) {
      TempDir dir;
      WriteWholeFile(dir / "SRC.DAT", data);
      WriteWholeFile(dir / "SRC.IXN", index);
      ChildOutcome outcome =
          ReadAllInChild(dir, [&, op = op](FaultPlatform& os) { os.FailNth(op, n, 5); });
      std::string where =
          "op " + std::to_string(static_cast<int>(op)) + " call " + std::to_string(n);
      // An open failure makes OpenSourceDatabase return false, and the child halts with 50.
      if (op == Op::kOpen) {
        EXPECT_EQ(outcome.exit_code, 50) << where;  // reported to the caller, not fatal
        continue;
      }
      EXPECT_EQ(outcome.exit_code, kSourceFatalExitCode) << where;
      std::string report = ReadWholeFile(dir / "LKFATAL.ERR");
      // Every other failing call is fatal, with the system code as the error number and one of the
      // SRC files named.
      EXPECT_NE(report.find("Error 5: "), std::string::npos) << where;
      EXPECT_NE(report.find("File: SRC."), std::string::npos) << where;
    }
  }
  // A full disk: the header record of the data file cannot be written back, and the
  // report cannot be written either.
  TempDir dir;
  WriteWholeFile(dir / "SRC.DAT", data);
  WriteWholeFile(dir / "SRC.IXN", index);
  ChildOutcome outcome = ReadAllInChild(dir, [](FaultPlatform& os) { os.SetDiskSpace(100); });
  EXPECT_EQ(outcome.exit_code, kSourceFatalExitCode);
  // The console ends with error 101, the short write, and the line saying the report could not be
  // created.
  EXPECT_TRUE(outcome.console.ends_with(FatalWindowText(101, false, false))) << outcome.console;
}

TEST(SourceFatalTest, LimitsOfTheOpenCalls) {
  struct Case {
    const char* what;
    std::function<void()> open;
    int error;
    const char* file;
  };
  // The limits are 252, one above 251, giving 1000; 13, one below the 14-byte header, giving 1001;
  // and a key length of 26 giving 1002. All are reported with record 0.
  const Case cases[] = {
      {"record size 252",
       [] {
         SourceDataFile file;
         OpenSourceDataFile(file, "SRC.DAT", 252);
       },
       1000, "SRC.DAT"},
      {"record size 13",
       [] {
         SourceDataFile file;
         OpenSourceDataFile(file, "SRC.DAT", 13);
       },
       1001, "SRC.DAT"},
      {"key length 26",
       [] {
         SourceIndexFile index;
         OpenSourceIndexFile(index, "SRC.IXN", 26, true);
       },
       1002, "SRC.IXN"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteWholeFile(dir / "SRC.DAT", DataFile(Tags(1)));
    WriteWholeFile(dir / "SRC.IXN", IndexFile(0, {}));
    ChildOutcome outcome = RunInChild(dir.path(), [&](FaultPlatform&) { c.open(); });
    EXPECT_EQ(outcome.exit_code, kSourceFatalExitCode) << c.what;
    EXPECT_TRUE(ReadWholeFile(dir / "LKFATAL.ERR").ends_with(ReportTail(c.error, c.file, 0)))
        << c.what;
  }
}

TEST(SourceFatalTest, TooLittleMemoryAtStartUp) {
  // Memory one byte below kSourceStartupMemory fails, and exactly that amount passes.
  for (int64_t memory : {kSourceStartupMemory - 1, kSourceStartupMemory}) {
    TempDir dir;
    ChildOutcome outcome = RunInChild(dir.path(), [&](FaultPlatform&) {
      platform::SetHeapFigure(memory);
      SourceLibraryStartup();
    });
    if (memory < kSourceStartupMemory) {
      EXPECT_EQ(outcome.exit_code, kSourceFatalExitCode);
      std::string report = ReadWholeFile(dir / "LKFATAL.ERR");
      EXPECT_TRUE(report.ends_with(std::string("Error 1005: ") + kFatalExplanation + "\r\n\r\n"))
          << report;
      // The start-up error has no file name, so the report has no File line.
      EXPECT_EQ(report.find("File: "), std::string::npos);
    } else {
      EXPECT_EQ(outcome.exit_code, source_testing::kBodyReturned);
      EXPECT_FALSE(std::filesystem::exists(dir / "LKFATAL.ERR"));
    }
  }
}

}  // namespace
}  // namespace dorvik
