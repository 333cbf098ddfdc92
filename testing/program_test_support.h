// Helpers of the programs' end-to-end tests: running a built program, making NUBRIX
// sources, the contacts a conversion must make, and reading a contact database back
// through the engine with every key checked. For tests only.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "apps/converter/record_mapping.h"
#include "contacts/contact_database.h"
#include "contacts/contact_keys.h"
#include "contacts/contact_record.h"
#include "engine/base/status.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "engine/records/section_buffer.h"
#include "engine/records/var_records.h"
#include "engine/shared/shared_store.h"
#include "engine/shared/startup.h"
#include "engine/store/store_check.h"
#include "gtest/gtest.h"
#include "platform/fault_platform.h"
#include "platform/test_support.h"
#include "source/source_database.h"

namespace dorvik::program_test {

namespace fs = std::filesystem;
using testing_support::ReadWholeFile;
using testing_support::WriteWholeFile;

struct ProgramRun {
  int code = -1;
  std::string output;
};

inline std::string Quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs the built program in dir with the given parameters, no input, output on a pipe.
inline ProgramRun RunProgram(const std::string& program, const std::string& dir,
                             const std::vector<std::string>& parameters) {
  std::string command = "cd " + Quote(dir) + " && " + Quote(program);
  for (const std::string& p : parameters) command += " " + Quote(p);
  command += " 2>&1 </dev/null";
  ProgramRun run;
  // The test runs a program it built, through a shell, with paths it quoted itself.
  FILE* pipe = ::popen(command.c_str(), "r");  // NOLINT(cert-env33-c)
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  int status = ::pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Runs a program's run function inside a child process (forked, not started anew) on a
// fault-injecting platform set up by arrange; returns its exit code (-1 when a signal
// ended it) and its console output with its error output. The test's own engine state
// is dropped in the child first, so that the program starts as from its main. A run that
// takes longer than a minute is ended (a hang).
inline ProgramRun ProgramWithFaults(const std::function<void()>& start,
                                    const std::function<void()>& run_program,
                                    const std::string& dir,
                                    const std::function<void(platform::FaultPlatform&)>& arrange) {
  int out[2];
  ProgramRun run;
  if (::pipe(out) != 0) return run;
  // What this process still holds in its output buffers must not be written again by the
  // child, into the run's output.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);  // a sanitizer report shows in the output
    ::close(out[0]);
    ::close(out[1]);
    ::alarm(60);
    if (::chdir(dir.c_str()) != 0) ::_exit(120);
    EngineShutdown();
    FreeSectionBuffer();
    ReleasePagePool();
    static platform::FaultPlatform faults;
    platform::SetOs(&faults);
    arrange(faults);
    start();
    run_program();
    ::_exit(122);  // the run functions end the program themselves
  }
  ::close(out[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) {
    run.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline void CopySample(const std::string& samples, const std::string& dir,
                       const std::string& name = "SAMPLE") {
  fs::copy_file(std::string(samples) + "/SAMPLE.DAT", dir + "/" + name + ".DAT");
  fs::copy_file(std::string(samples) + "/SAMPLE.IXN", dir + "/" + name + ".IXN");
}

// Makes a NUBRIX source of count generated records in dir/name.
inline void MakeSource(const std::string& nubrix, const std::string& dir, const std::string& name,
                       int count, unsigned seed) {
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
  std::string command = "cd " + Quote(dir) + " && " + Quote(nubrix) + " make " +
                        (count > 500 ? "--page-items 4 " : "") + name + " " + name + ".csv >" +
                        name + ".log 2>&1";
  // The test runs a program it built, through a shell, with paths it quoted itself.
  ASSERT_EQ(std::system(command.c_str()), 0)  // NOLINT(cert-env33-c)
      << ReadWholeFile(dir + "/" + name + ".log");
}

inline int32_t SourceRecordCountOf(const std::string& source) {
  EXPECT_TRUE(OpenSourceDatabase(source, SourceAccess::kReadOnly));
  int32_t count = SourceRecordCount();
  CloseSourceDatabase();
  return count;
}

// The contacts the converter must make from a source: each source record in index order
// mapped onto one contact record that keeps its defaults elsewhere.
inline std::vector<std::string> ExpectedContacts(const std::string& source) {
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

// Every key entry of an open store (key number and text), by the reference it names.
inline std::map<DataReference, std::set<std::pair<int, std::string>>> KeysByReference(
    RecordStore& store) {
  std::map<DataReference, std::set<std::pair<int, std::string>>> keys_of;
  for (int k = 1; k <= store.key_count; ++k) {
    RewindKey(store, k);
    std::string text;
    DataReference reference = 0;
    while (true) {
      NextKey(store, k, reference, text);
      if (!StoreOk) break;
      keys_of[reference].emplace(k, text);
    }
  }
  return keys_of;
}

// The contacts of an open store in the order of its key 1, each with its reference.
inline std::vector<std::pair<DataReference, std::string>> Key1Contacts(RecordStore& store) {
  std::vector<std::pair<DataReference, std::string>> contacts;
  RewindKey(store, 1);
  std::string text;
  DataReference reference = 0;
  while (true) {
    NextKey(store, 1, reference, text);
    if (!StoreOk) break;
    std::string bytes(kMergerRecordSize, '\0');
    uint16_t count = 0;
    GetVarRecord(store, reference, bytes.data(), &count);
    EXPECT_TRUE(StoreOk) << "a key names a record that cannot be read: " << reference;
    bytes.resize(count);
    contacts.emplace_back(reference, bytes);
  }
  return contacts;
}

// Reads a contact database through the engine: every contact (in data file order, by
// walking key 1) and checks that every key holds exactly the contact's key text with its
// reference and that the store is sound. Returns the contacts' bytes, sorted.
inline std::vector<std::string> ReadContacts(const std::string& name) {
  std::vector<std::string> contacts;
  RecordStore* store = nullptr;
  OpenSharedStore(store, name);
  EXPECT_TRUE(StoreOk) << "open " << name << ": " << StoreError;
  if (!StoreOk) return contacts;
  std::vector<std::string> problems = CheckStore(*store);
  EXPECT_TRUE(problems.empty()) << problems.front();
  std::map<DataReference, std::string> by_reference;
  for (const auto& [reference, bytes] : Key1Contacts(*store)) {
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
    std::string text;
    DataReference reference = 0;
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

inline std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A test that reads the programs' databases through the engine in its own process: the
// engine, a page pool and the section buffer of a contact database.
class ProgramTest : public ::testing::Test {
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
};

}  // namespace dorvik::program_test
