// zemtro as a real program: conversions checked contact by contact and key by key
// through the engine, the console bytes, the exit codes, the open loop and crashes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apps/converter/record_mapping.h"
#include "contacts/contact_database.h"
#include "contacts/contact_keys.h"
#include "contacts/key_constants.h"
#include "engine/base/status.h"
#include "engine/index/page_pool.h"
#include "engine/keys/keys.h"
#include "engine/records/section_buffer.h"
#include "engine/records/var_records.h"
#include "engine/shared/shared_store.h"
#include "engine/store/store_check.h"
#include "gtest/gtest.h"
#include "platform/test_support.h"
#include "source/source_database.h"

namespace dorvik {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

struct ProgramRun {
  int code = -1;
  std::string output;
};

std::string Quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs the built zemtro in dir with the given parameters, no input, output on a pipe.
ProgramRun Zemtro(const std::string& dir, const std::vector<std::string>& parameters) {
  std::string command = "cd " + Quote(dir) + " && " + Quote(DORVIK_ZEMTRO_PATH);
  for (const std::string& p : parameters) command += " " + Quote(p);
  command += " 2>&1 </dev/null";
  ProgramRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  int status = ::pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

void CopySample(const std::string& dir, const std::string& name = "SAMPLE") {
  fs::copy_file(std::string(DORVIK_SAMPLES) + "/SAMPLE.DAT", dir + "/" + name + ".DAT");
  fs::copy_file(std::string(DORVIK_SAMPLES) + "/SAMPLE.IXN", dir + "/" + name + ".IXN");
}

// Makes a NUBRIX source of count generated records in dir/name.
void MakeSource(const std::string& dir, const std::string& name, int count, unsigned seed) {
  std::mt19937 random(seed);
  const char* first[] = {"Anna", "Björn", "Zoë", "José", "Li", "", "Müller", "O'Brien"};
  const char* last[] = {"Smith", "Garçon", "Nguyen", "Åberg", "Kowalski", "de la Cruz", "Ng"};
  // Phone texts of every kind within the source field's ten characters.
  const char* phones[] = {"(800)55512", "1-800-FLOW", "555 12,34;", "",
                          "5551212",    "123456789",  "1800555121", "+442079460"};
  std::string csv = "KeyText1,KeyText2,KeyText3,Text2,PostalCode,Phone,Text6,Flags\n";
  for (int i = 0; i < count; ++i) {
    std::string key1 = std::string(last[random() % 7]) + std::to_string(random() % 50);
    csv += key1 + "," + first[random() % 8] + ",Company " + std::to_string(i % 97) + ",Street " +
           std::to_string(i) + "," + std::to_string(10000 + random() % 90000) + ",\"" +
           phones[random() % 8] + "\"," + (i % 3 == 0 ? "VIP" : "") + "," +
           (i % 2 == 0 ? "YNYNY" : "") + "\n";
  }
  WriteWholeFile(dir + "/" + name + ".csv", csv);
  std::string command = "cd " + Quote(dir) + " && " + Quote(DORVIK_NUBRIX_PATH) + " make " +
                        (count > 500 ? "--page-items 4 " : "") + name + " " + name + ".csv >" +
                        name + ".log 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << ReadWholeFile(dir + "/" + name + ".log");
}

// The contacts the converter must make from a source: each source record in index order
// mapped onto one contact record that keeps its defaults elsewhere.
std::vector<std::string> ExpectedContacts(const std::string& source) {
  std::vector<std::string> contacts;
  EXPECT_TRUE(OpenSourceDatabase(source, SourceAccess::kReadOnly));
  ContactRecord contact(kConverterRecordSize);
  ResetContactRecord(contact);
  SourceRecordBuffer record{};
  while (ReadNextSource(record)) {
    ConvertedFields(record, contact);
    std::span<const uint8_t> stored = contact.Stored();
    contacts.emplace_back(stored.begin(), stored.end());
  }
  CloseSourceDatabase();
  return contacts;
}

// Reads a contact database through the engine: every contact (in data file order, by
// walking key 1) and checks that every key holds exactly the contact's key text with its
// reference and that the store is sound. Returns the contacts' bytes, sorted.
std::vector<std::string> ReadContacts(const std::string& name) {
  std::vector<std::string> contacts;
  RecordStore* store = nullptr;
  OpenSharedStore(store, name);
  EXPECT_TRUE(StoreOk) << "open " << name << ": " << StoreError;
  if (!StoreOk) return contacts;
  std::vector<std::string> problems = CheckStore(*store);
  EXPECT_TRUE(problems.empty()) << problems.front();
  std::map<DataReference, std::string> by_reference;
  RewindKey(*store, 1);
  std::string text;
  DataReference reference = 0;
  while (true) {
    NextKey(*store, 1, reference, text);
    if (!StoreOk) break;
    std::string bytes(kMergerRecordSize, '\0');
    uint16_t count = 0;
    GetVarRecord(*store, reference, bytes.data(), &count);
    EXPECT_TRUE(StoreOk);
    bytes.resize(count);
    EXPECT_TRUE(by_reference.emplace(reference, bytes).second) << "reference twice";
  }
  EXPECT_EQ(static_cast<int32_t>(by_reference.size()), UsedKeys(*store, 1));
  for (int k = 1; k <= store->key_count; ++k) {
    std::multiset<std::pair<std::string, DataReference>> expected, found;
    for (const auto& [ref, bytes] : by_reference) {
      expected.emplace(ContactKey(std::span<const uint8_t>(
                                      reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                                  k),
                       ref);
    }
    RewindKey(*store, k);
    while (true) {
      NextKey(*store, k, reference, text);
      if (!StoreOk) break;
      found.emplace(text, reference);
    }
    EXPECT_EQ(found, expected) << "key " << k;
  }
  CloseSharedStore(store);
  for (auto& [ref, bytes] : by_reference) contacts.push_back(bytes);
  std::sort(contacts.begin(), contacts.end());
  return contacts;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class ZemtroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineStartup();
    ASSERT_GE(CreatePagePool(0), 8);
    ASSERT_TRUE(AllocSectionBuffer(kContactSectionLength));
  }
  void TearDown() override {
    EngineShutdown();
    FreeSectionBuffer();
    ReleasePagePool();
  }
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
  ProgramRun run = Zemtro(dir_.path(), {"cust", "out.x"});
  ASSERT_EQ(run.code, 0);
  std::string expected =
      "ZEMTRO version 1.0 for Linux\nOpening cust...\nOpening out...\n\n"
      "Created database " +
      dir_.path() + "/out.DAT\n";
  for (int done = 0; done <= 300; done += 10) {
    expected += "\rRecords left: " + std::to_string(300 - done) + "   Time left: 00:00:00 ";
  }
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

// Usage, a missing source, an unusable contact name: each its message and exit code.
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
      {{"?", "X"}, 1, usage},
      {{"SAMPLE"}, 1, usage},
      {{}, 1, usage},
      {{"NONE", "OUT"}, 1, "Opening NONE...\nERROR: does not exist or is not a NUBRIX file.\n"},
      {{"SAMPLE", ".hidden"},
       1,
       "Opening SAMPLE...\nOpening ...\nERROR: invalid filename or is not an ZEMTRO file.\n"},
  };
  for (const auto& c : cases) {
    ProgramRun run = Zemtro(dir_.path(), c.parameters);
    EXPECT_EQ(run.code, c.code) << run.output;
    EXPECT_EQ(run.output, "ZEMTRO version 1.0 for Linux\n" + c.tail);
  }
  EXPECT_FALSE(fs::exists(dir_ / ".DAT"));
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
    ::_exit(std::system(command.c_str()) == 0 ? 0 : 1);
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

}  // namespace
}  // namespace dorvik
