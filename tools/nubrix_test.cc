/*
 * Tests the nubrix tool mostly by running the built binary through a shell in a temporary
 * directory (RunTool) and checking its exit code, output and files. Contacts makes repeatable rows
 * with equal keys, quotes, commas and code page 437 characters. CsvText turns them into a CSV, and
 * InKeyOrder predicts the order a dump gives them back. Walk reads the index bytes directly to
 * check the tree's shape and references. The failure tests call RunNubrix in-process under a
 * FaultPlatform that fails chosen calls or limits disk space, then check that no file remains.
 */
#include "tools/nubrix.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/ascii.h"
#include "platform/bytes.h"
#include "platform/fault_platform.h"
#include "platform/test_support.h"
#include "source/format.h"
#include "tools/cp437.h"
#include "tools/csv.h"

namespace dorvik {
namespace {

using platform::FaultPlatform;
using platform::Op;
using platform::ScopedOs;
using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;
using Row = std::vector<std::string>;

// All twelve columns in table order, the same line a dump begins with.
const char kHeader[] =
    "Text1,KeyText1,KeyText2,KeyText3,Text2,Text3,Text4,Text5,PostalCode,Phone,Text6,Flags";

struct ToolRun {
  // Stays −1 when popen fails or the tool does not exit normally.
  int code = -1;
  std::string out;
};

// Runs the built nubrix in dir with the arguments (shell words) and no input.
ToolRun RunTool(const std::string& dir, const std::string& args) {
  // Error output is joined to standard output so messages can be searched in out; standard input
  // is empty.
  std::string command =
      "cd '" + dir + "' && '" + std::string(NUBRIX_BINARY) + "' " + args + " 2>&1 </dev/null";
  ToolRun run;
  // The test runs the tool it built, through a shell, with paths it quoted itself.
  FILE* pipe = ::popen(command.c_str(), "r");  // NOLINT(cert-env33-c)
  if (pipe == nullptr) return run;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  int status = ::pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Lines end in CR LF, and every value goes through CsvValue, as in the tool's own output.
std::string CsvText(const std::vector<Row>& rows) {
  std::string text = std::string(kHeader) + "\r\n";
  for (const Row& row : rows) {
    for (size_t c = 0; c < row.size(); ++c) text += (c ? "," : "") + CsvValue(row[c]);
    text += "\r\n";
  }
  return text;
}

// Rows as nubrix dump gives them back: in the order of the upper-cased code page 437
// KeyText1 cut to 25 characters, equal keys in their CSV order.
std::vector<Row> InKeyOrder(std::vector<Row> rows) {
  // Mirrors Make's key: conversion, upper case, a cut at 25 bytes, and comparison of unsigned
  // bytes through vector<uint8_t>.
  auto key = [](const Row& row) {
    std::string bytes;
    std::string problem;
    EXPECT_TRUE(Utf8ToCp437(row[1], &bytes, &problem));
    bytes = platform::AsciiUpper(bytes);
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 25));
  };
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const Row& a, const Row& b) { return key(a) < key(b); });
  return rows;
}

std::vector<Row> ParseDump(const std::string& out) {
  std::vector<CsvRow> rows;
  std::string error;
  // The dump must always be valid CSV; the header line becomes the first row.
  EXPECT_TRUE(ParseCsv(out, &rows, &error)) << error;
  std::vector<Row> values;
  for (const CsvRow& row : rows) values.push_back(row.values);
  return values;
}

// Fictitious contacts: many equal keys (also differing only in case), text with commas,
// quotes and characters of code page 437, some fields full, some empty.
std::vector<Row> Contacts(int count, uint32_t seed) {
  // A fixed seed makes the same rows on every run.
  std::mt19937 random(seed);
  // "Smith" and "smith" give equal keys, "Fitzgerald-Worthington-Sm" fills all 25 characters of
  // KeyText1, and "" gives an empty key.
  const std::vector<std::string> last = {"Smith",     "smith",      "Müller",
                                         "O'Brien",   "de la Cruz", "Ñúñez",
                                         "Zimmerman", "Abbott",     "Fitzgerald-Worthington-Sm",
                                         ""};
  const std::vector<std::string> cities = {"Chicago", "Paris", "München", "Saint Paul", ""};
  // These values have at most 10 characters, Phone's capacity, and include commas, a semicolon and
  // outer spaces.
  const std::vector<std::string> phones = {"555-1234",  "8005551212", "800FLOWERS", "555,12;4",
                                           " 5551234 ", "",           "1800555121"};
  // "12345" fills all five flags; "A B" has a space between two flags.
  const std::vector<std::string> flags = {"", "Y", "YN", "A B", "12345"};
  auto pick = [&](const std::vector<std::string>& list) { return list[random() % list.size()]; };
  std::vector<Row> rows;
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    // Text3 is empty unless i is a multiple of 3. PostalCode stays within 9 characters and Text6
    // within 4.
    rows.push_back({"Mr. " + n, pick(last), "First " + n, "Acme, \"Tools\" & Co. " + n,
                    n + " Main St", i % 3 ? "" : "Suite ½ " + n, pick(cities), "IL",
                    "6060" + n.substr(0, 5), pick(phones), n.substr(0, 4), pick(flags)});
  }
  return rows;
}

struct IndexShape {
  int depth = 0;
  std::set<int> leaf_depths;
  int most_items = 0;
  // Starts above any item count a page can have, so the first page sets it.
  int fewest_items = 100;
  std::vector<int32_t> references;  // in walk order
};

// Walks the index file's bytes (layout tables of the index file) from its root.
void Walk(const std::string& ixn, int32_t page, int depth, IndexShape* shape) {
  // The index page size is 2045, and page n starts at n × 2045 because page 0 is the header.
  const auto* p = reinterpret_cast<const uint8_t*>(ixn.data()) + static_cast<size_t>(page) * 2045;
  // Walk reads the item count at byte 0, the left child at byte 1, and 34-byte items from byte 5,
  // each with the reference and then the child.
  int count = p[0];
  shape->depth = std::max(shape->depth, depth);
  shape->most_items = std::max(shape->most_items, count);
  shape->fewest_items = std::min(shape->fewest_items, count);
  int32_t left = platform::GetInt32(p + 1);
  // A page with no left child is a leaf; its depth is collected so the test can require a single
  // leaf depth.
  if (left == 0) shape->leaf_depths.insert(depth);
  if (left != 0) Walk(ixn, left, depth + 1, shape);
  for (int i = 0; i < count; ++i) {
    const uint8_t* item = p + 5 + i * 34;
    shape->references.push_back(platform::GetInt32(item));
    int32_t child = platform::GetInt32(item + 4);
    if (child != 0) Walk(ixn, child, depth + 1, shape);
  }
}

// Each case must exit with code 1 and print its message.
TEST(NubrixToolTest, HelpAndWrongUse) {
  TempDir dir;
  ToolRun help = RunTool(dir.path(), "--help");
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("nubrix make [--page-items N] [--free N] NAME FILE.csv"),
            std::string::npos);
  struct Case {
    const char* args;
    const char* says;
  };
  for (const Case& c :
       {Case{"", "a command is missing"}, Case{"frob", "unknown command frob"},
        Case{"make X", "make takes NAME and FILE.csv"},
        Case{"make --page-items 1 X a.csv", "--page-items takes a number from 2 to 60"},
        Case{"make --free", "--free needs a number"},
        Case{"make --frob X a.csv", "unknown option --frob"}, Case{"dump", "dump takes one NAME"},
        Case{"dump .DAT", "the database name is empty"}}) {
    ToolRun run = RunTool(dir.path(), c.args);
    EXPECT_EQ(run.code, 1) << c.args;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << c.args << ": " << run.out;
  }
}

TEST(NubrixToolTest, RoundTripThroughADeepTreeWithEqualKeysAndFreeRecords) {
  std::vector<Row> rows = Contacts(2500, 7);
  TempDir dir;
  WriteWholeFile(dir / "in.csv", CsvText(rows));
  struct Case {
    const char* options;
    int min_depth;
    int page_items;
  };
  // With 2 items per page, 2500 keys need height 8, since 3^7 − 1 = 2186 is too few and 3^8 − 1 =
  // 6560 is enough; with 60 items per page they need height 2.
  for (Case c : {Case{"--page-items 2 --free 37", 8, 2}, Case{"--free 37", 2, 60}}) {
    std::filesystem::remove(dir / "DB.DAT");
    std::filesystem::remove(dir / "DB.IXN");
    ToolRun made = RunTool(dir.path(), std::string("make ") + c.options + " DB in.csv");
    ASSERT_EQ(made.code, 0) << made.out;

    // The data file: 2500 records and 37 free ones, chained, none of them indexed.
    std::string dat = ReadWholeFile(dir / "DB.DAT");
    // Record 0, 2500 records and 37 free ones, each 251 bytes.
    ASSERT_EQ(dat.size(), (1 + 2500 + 37) * 251u);
    SourceHeader header = DecodeSourceHeader(reinterpret_cast<const uint8_t*>(dat.data()));
    EXPECT_EQ(header.free_count, 37);
    EXPECT_EQ(header.record_size, 251);
    std::set<int32_t> free_records;
    // The walk stops after 100 steps, so a chain that loops cannot hang the test.
    for (int32_t f = header.first_free; f != -1 && free_records.size() < 100;
         f = platform::GetInt32(reinterpret_cast<const uint8_t*>(dat.data()) +
                                static_cast<size_t>(f) * 251)) {
      free_records.insert(f);
    }
    EXPECT_EQ(free_records.size(), 37u);

    // The index: a B-tree of the asked page size with every leaf at one depth.
    std::string ixn = ReadWholeFile(dir / "DB.IXN");
    SourceHeader index_header = DecodeSourceHeader(reinterpret_cast<const uint8_t*>(ixn.data()));
    EXPECT_EQ(index_header.record_size, 2045);
    ASSERT_EQ(ixn.size() % 2045, 0u);
    IndexShape shape;
    Walk(ixn, index_header.root, 1, &shape);
    EXPECT_GE(shape.depth, c.min_depth) << c.options;
    EXPECT_EQ(shape.leaf_depths.size(), 1u);
    EXPECT_EQ(shape.most_items, c.page_items);
    EXPECT_GE(shape.fewest_items, 1);
    // Every one of the 2500 data records must be referenced exactly once, and no free record at
    // all.
    std::set<int32_t> referenced(shape.references.begin(), shape.references.end());
    EXPECT_EQ(referenced.size(), 2500u);
    for (int32_t f : free_records) EXPECT_EQ(referenced.count(f), 0u);

    // Dumped back in key order through the reader.
    ToolRun dumped = RunTool(dir.path(), "dump DB");
    ASSERT_EQ(dumped.code, 0) << dumped.out.substr(0, 2000);
    std::vector<Row> expected = InKeyOrder(rows);
    // The expected dump begins with the header row.
    expected.insert(expected.begin(), ParseDump(kHeader)[0]);
    EXPECT_EQ(ParseDump(dumped.out), expected);
  }
}

TEST(NubrixToolTest, BytesFollowTheLayoutTables) {
  TempDir dir;
  // The columns are a subset, in an order unlike the table, so the record bytes show that each
  // value lands at its column's offset.
  WriteWholeFile(dir / "one.csv",
                 "Phone,KeyText1,Flags,Text1,Text5,PostalCode\n"
                 "555-1234,mü key,YN,T,IL,K1A 0B1\n");
  // The NAME is given with .DAT, which the tool removes.
  ASSERT_EQ(RunTool(dir.path(), "make ONE.DAT one.csv").code, 0);
  std::string dat = ReadWholeFile(dir / "ONE.DAT");
  // Record 0, the header, and record 1, the one row.
  std::string expected(2 * 251, '\0');
  auto put = [&](size_t at, const std::string& bytes) {
    expected.replace(at, bytes.size(), bytes);
  };
  put(0, std::string("\xFF\xFF\xFF\xFF\0\0\0\0\0\0\0\0\xFB\0", 14));  // -1, 0, 0, 251
  put(251 + 4, std::string("\x01T", 2));
  put(251 + 20, std::string("\x06m\x81 key", 7));
  put(251 + 211, "\x02IL");
  put(251 + 214, "\x07K1A 0B1");
  put(251 + 224,
      "\x08"
      "555-1234");
  // Flags Y and N take the first two pairs; the other three stay as space with a zero length byte.
  put(251 + 241, std::string("\x01Y\x01N\0 \0 \0 ", 10));
  EXPECT_EQ(dat, expected);

  std::string ixn = ReadWholeFile(dir / "ONE.IXN");
  std::string page(2 * 2045, '\0');
  page.replace(0, 14,
               std::string("\xFF\xFF\xFF\xFF\0\0\0\0\x01\0\0\0\xFD\x07", 14));  // root 1, 2045
  page.replace(2045, 5, std::string("\x01\0\0\0\0", 5));  // one item, no child before it
  // The single item of the root leaf: reference to record 1, child 0, then the key in upper case.
  page.replace(2045 + 5, 15, std::string("\x01\0\0\0\0\0\0\0\x06M\x81 KEY", 15));
  EXPECT_EQ(ixn, page);

  // An empty CSV (header only) gives record 0 alone and an empty tree.
  WriteWholeFile(dir / "none.csv", "KeyText1\n");
  ASSERT_EQ(RunTool(dir.path(), "make NONE none.csv").code, 0);
  EXPECT_EQ(ReadWholeFile(dir / "NONE.DAT").size(), 251u);
  // Index header only, equal to the one above except for root bytes 8..11, which are zero.
  EXPECT_EQ(ReadWholeFile(dir / "NONE.IXN"),
            page.substr(0, 8) + std::string(4, '\0') + page.substr(12, 2045 - 12));
  ToolRun dumped = RunTool(dir.path(), "dump none");
  EXPECT_EQ(dumped.code, 0);
  // A dump of an empty database prints the header line alone.
  EXPECT_EQ(dumped.out, std::string(kHeader) + "\n");
}

TEST(NubrixToolTest, BadCsvNamesRowAndColumnAndWritesNothing) {
  struct Case {
    std::string csv;
    const char* says;
  };
  const Case cases[] = {
      {"KeyText1,Phone\nA,555\nB,(800) 555-1212\n",
       "in.csv: row 2 (line 3), column Phone: \"(800) 555-1212\" has 14 characters, the field "
       "holds 10"},
      {"KeyText1,Text4\nA,5 €\n",
       "in.csv: row 1 (line 2), column Text4: \"5 €\" has the character \"€\" (U+20AC), which code "
       "page 437 lacks"},
      {"KeyText1,Flags\nA,YYYYYY\n",
       "column Flags: \"YYYYYY\" has 6 characters, the field holds 5"},
      {"KeyText1,Street\nA,B\n", "header, column 2: \"Street\" is not a column name"},
      {"KeyText1,keytext1\nA,B\n", "header: column KeyText1 is named twice"},
      {"KeyText1,Phone\nA\n", "row 1 (line 2): 1 values, the header names 2"},
      {"KeyText1\n\"A\n", "in.csv: line 2: a quoted value has no closing quote"},
      {"", "in.csv has no header row"},
  };
  // Each bad CSV must exit with code 2, name the problem and leave both files uncreated.
  for (const Case& c : cases) {
    TempDir dir;
    WriteWholeFile(dir / "in.csv", c.csv);
    ToolRun run = RunTool(dir.path(), "make DB in.csv");
    EXPECT_EQ(run.code, 2) << c.says;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    EXPECT_FALSE(std::filesystem::exists(dir / "DB.DAT")) << c.says;
    EXPECT_FALSE(std::filesystem::exists(dir / "DB.IXN")) << c.says;
  }
  // Many problems: the first 20 are listed.
  TempDir dir;
  std::string many = "Text5\n";
  // Text5 holds 2 characters, so each of the 25 rows is a problem: rows 1 to 20 are printed and 5
  // are counted.
  for (int i = 0; i < 25; ++i) many += "ABC\n";
  WriteWholeFile(dir / "in.csv", many);
  ToolRun run = RunTool(dir.path(), "make DB in.csv");
  EXPECT_NE(run.out.find("row 20 (line 21)"), std::string::npos);
  EXPECT_EQ(run.out.find("row 21 (line 22)"), std::string::npos);
  EXPECT_NE(run.out.find("... and 5 more problems"), std::string::npos);
}

TEST(NubrixToolTest, NeverReplacesADatabaseAndReportsMissingOnes) {
  TempDir dir;
  WriteWholeFile(dir / "in.csv", "KeyText1\nA\n");
  // An index file named in lower case still blocks DB and is left unchanged.
  WriteWholeFile(dir / "db.ixn", "precious");
  ToolRun run = RunTool(dir.path(), "make DB in.csv");
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.out.find("DB.IXN exists"), std::string::npos) << run.out;
  EXPECT_EQ(ReadWholeFile(dir / "db.ixn"), "precious");
  EXPECT_FALSE(std::filesystem::exists(dir / "DB.DAT"));

  run = RunTool(dir.path(), "make NEW missing.csv");
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.out.find("cannot read missing.csv: file not found (DOS error 2)"),
            std::string::npos);
  run = RunTool(dir.path(), "dump NOTHERE");
  EXPECT_EQ(run.code, 2);
  EXPECT_NE(run.out.find("cannot open NOTHERE.DAT and NOTHERE.IXN for reading: file not found"),
            std::string::npos)
      << run.out;
}

TEST(NubrixToolTest, DumpOfADamagedDatabaseEndsInTheReport) {
  TempDir dir;
  WriteWholeFile(dir / "in.csv", "KeyText1\nA\nB\nC\n");
  ASSERT_EQ(RunTool(dir.path(), "make DB in.csv").code, 0);
  std::string ixn = ReadWholeFile(dir / "DB.IXN");
  // 61 items is more than a page can hold, so the reader stops on page 1.
  ixn[2045] = 61;  // item count of page 1
  WriteWholeFile(dir / "DB.IXN", ixn);
  ToolRun run = RunTool(dir.path(), "dump DB");
  EXPECT_EQ(run.code, 3);
  EXPECT_NE(run.out.find("\nLedger Keyfile Error\n1010: Run LKBuild"), std::string::npos)
      << run.out;
  EXPECT_TRUE(ReadWholeFile(dir / "LKFATAL.ERR").ends_with("File: DB.IXN\r\nRecord: 1\r\n"));
  // The screen's number is explained in a line of its own.
  EXPECT_NE(run.out.find("nubrix: DB is not a NUBRIX source database, or it is damaged"),
            std::string::npos)
      << run.out;
}

TEST(NubrixToolTest, DumpThatCannotBeWrittenFails) {
  TempDir dir;
  WriteWholeFile(dir / "in.csv", "KeyText1\nA\nB\nC\n");
  ASSERT_EQ(RunTool(dir.path(), "make DB in.csv").code, 0);
  // A dump cut short by a full disk must not look complete.
  EXPECT_EQ(RunTool(dir.path(), "dump DB >/dev/full").code, 2);
  EXPECT_EQ(RunTool(dir.path(), "dump DB").code, 0);
}

// A dump only looks: it leaves both files byte for byte as they were, also when it is cut
// short, and it reads files that nobody may write. Record 0 carries bytes after its
// header that a write-back at the close would replace by zeros.
TEST(NubrixToolTest, DumpNeverChangesItsInput) {
  TempDir dir;
  WriteWholeFile(dir / "in.csv", "KeyText1\nA\nB\nC\n");
  ASSERT_EQ(RunTool(dir.path(), "make DB in.csv").code, 0);
  std::map<std::string, std::string> files;
  for (const char* name : {"DB.DAT", "DB.IXN"}) {
    std::string bytes = ReadWholeFile(dir / name);
    // Bytes 20..25 of each file's record 0 are changed, so the check also covers bytes after the
    // header.
    bytes.replace(20, 6, "filler");
    WriteWholeFile(dir / name, bytes);
    files[name] = bytes;
  }
  ToolRun complete = RunTool(dir.path(), "dump DB");
  EXPECT_EQ(complete.code, 0);
  EXPECT_EQ(ParseDump(complete.out).size(), 4u);
  EXPECT_EQ(RunTool(dir.path(), "dump DB >/dev/full").code, 2);
  for (const auto& [name, bytes] : files) {
    EXPECT_TRUE(ReadWholeFile(dir / name) == bytes) << name << " was changed";
    // Once the files are shown unchanged, they are made read-only for the next dump.
    ASSERT_EQ(::chmod((dir / name).c_str(), 0444), 0);
  }
  ToolRun read_only = RunTool(dir.path(), "dump DB");
  EXPECT_EQ(read_only.code, 0) << read_only.out;
  EXPECT_EQ(read_only.out, complete.out);
  for (const auto& [name, bytes] : files) {
    EXPECT_TRUE(ReadWholeFile(dir / name) == bytes) << name << " was changed";
  }
}

TEST(NubrixToolTest, AFailedWriteLeavesNoFiles) {
  TempDir dir;
  std::vector<Row> rows = Contacts(600, 3);
  WriteWholeFile(dir / "in.csv", CsvText(rows));
  std::string name = dir / "DB";
  std::vector<std::string> args = {"make", name, dir / "in.csv"};
  int writes = 0;
  {
    FaultPlatform os;
    os.CaptureConsole(true);
    ScopedOs scoped(os);
    ASSERT_EQ(RunNubrix(args), kNubrixDone) << os.ConsoleText();
    writes = os.Calls(Op::kWrite);
    std::filesystem::remove(name + ".DAT");
    std::filesystem::remove(name + ".IXN");
  }
  ASSERT_GE(writes, 4);  // the data file takes more than one piece
  struct Fault {
    Op op;
    int n;
  };
  // Each create, each force to disk and every write is failed in turn with DOS error 5; every run
  // must fail and leave no file.
  std::vector<Fault> faults = {
      {Op::kCreate, 1}, {Op::kCreate, 2}, {Op::kForce, 1}, {Op::kForce, 2}};
  for (int n = 1; n <= writes; ++n) faults.push_back({Op::kWrite, n});
  for (const Fault& fault : faults) {
    FaultPlatform os;
    os.CaptureConsole(true);
    ScopedOs scoped(os);
    os.FailNth(fault.op, fault.n, 5);
    EXPECT_EQ(RunNubrix(args), kNubrixFailed) << static_cast<int>(fault.op) << " " << fault.n;
    EXPECT_NE(os.ConsoleText().find("access denied (DOS error 5)"), std::string::npos)
        << static_cast<int>(fault.op) << " " << fault.n << os.ConsoleText();
    EXPECT_FALSE(std::filesystem::exists(name + ".DAT"));
    EXPECT_FALSE(std::filesystem::exists(name + ".IXN"));
  }
  // A close that fails: the run fails and says so. (The failed close keeps the file open
  // here, so it cannot be removed: that is reported too.)
  for (int n : {2, 3}) {
    FaultPlatform os;
    os.CaptureConsole(true);
    ScopedOs scoped(os);
    os.FailNth(Op::kClose, n, 5);
    EXPECT_EQ(RunNubrix(args), kNubrixFailed);
    EXPECT_NE(os.ConsoleText().find("cannot close " + name + (n == 2 ? ".DAT" : ".IXN") +
                                    ": access denied (DOS error 5)"),
              std::string::npos)
        << os.ConsoleText();
    EXPECT_NE(os.ConsoleText().find("could not be removed"), std::string::npos);
    os.ClearFaults();
    std::filesystem::remove(name + ".DAT");
    std::filesystem::remove(name + ".IXN");
  }
  // Space runs out in the data file, or in the index after the data file is whole.
  for (int64_t space : {0, 1000, 65536, 160000}) {
    FaultPlatform os;
    os.CaptureConsole(true);
    ScopedOs scoped(os);
    os.SetDiskSpace(space);
    EXPECT_EQ(RunNubrix(args), kNubrixFailed);
    EXPECT_NE(os.ConsoleText().find("the disk is full"), std::string::npos) << space;
    EXPECT_FALSE(std::filesystem::exists(name + ".DAT"));
    EXPECT_FALSE(std::filesystem::exists(name + ".IXN"));
  }
}

TEST(NubrixSampleTest, CommittedSampleIsWhatTheCsvMakes) {
  std::string samples = NUBRIX_SAMPLES;
  TempDir dir;
  // The committed database must equal, byte for byte, what make writes from the committed CSV.
  ToolRun made = RunTool(dir.path(), "make SAMPLE '" + samples + "/contacts.csv'");
  ASSERT_EQ(made.code, 0) << made.out;
  EXPECT_EQ(ReadWholeFile(dir / "SAMPLE.DAT"), ReadWholeFile(samples + "/SAMPLE.DAT"));
  EXPECT_EQ(ReadWholeFile(dir / "SAMPLE.IXN"), ReadWholeFile(samples + "/SAMPLE.IXN"));
  std::vector<CsvRow> rows;
  std::string error;
  ASSERT_TRUE(ParseCsv(ReadWholeFile(samples + "/contacts.csv"), &rows, &error));
  EXPECT_GE(rows.size(), 200u);
  ToolRun dumped = RunTool(dir.path(), "dump SAMPLE");
  EXPECT_EQ(dumped.code, 0);
  // Both counts include the header row, so the dump must return every CSV row.
  EXPECT_EQ(ParseDump(dumped.out).size(), rows.size());
}

}  // namespace
}  // namespace dorvik
