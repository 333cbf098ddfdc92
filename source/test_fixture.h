// Test helpers of the source reader: NUBRIX files built byte by byte from the layout
// tables, and a child process in which a fatal source error may end the program.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/exit_chain.h"
#include "platform/fault_platform.h"
#include "platform/test_support.h"

namespace dorvik::source_testing {

inline void PutLe(std::string& bytes, size_t offset, uint32_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Record 0: first free, free count, root, record size, then fill up to record_size.
inline std::string HeaderRecord(int32_t first_free, int32_t free_count, int32_t root,
                                uint16_t record_size, size_t length, char fill = 0) {
  std::string bytes(length, fill);
  PutLe(bytes, 0, static_cast<uint32_t>(first_free), 4);
  PutLe(bytes, 4, static_cast<uint32_t>(free_count), 4);
  PutLe(bytes, 8, static_cast<uint32_t>(root), 4);
  PutLe(bytes, 12, record_size, 2);
  return bytes;
}

// A data record whose first text (offset 4, capacity 15) is tag.
inline std::string DataRecord(const std::string& tag) {
  std::string bytes(251, '\0');
  bytes[4] = static_cast<char>(tag.size());
  bytes.replace(5, tag.size(), tag);
  return bytes;
}

// A data file of record 0 and one record per tag (free_count is only written down).
inline std::string DataFile(const std::vector<std::string>& tags, int32_t free_count = 0,
                            uint16_t header_size = 251) {
  std::string bytes = HeaderRecord(-1, free_count, 0, header_size, 251);
  for (const std::string& tag : tags) bytes += DataRecord(tag);
  return bytes;
}

struct Item {
  int32_t reference;
  int32_t child;
  std::string key;
};

// An index page: item count, leftmost child, then 60 items of 34 bytes.
inline std::string Page(int32_t left_child, const std::vector<Item>& items, int count = -1) {
  std::string bytes(2045, '\0');
  bytes[0] = static_cast<char>(count < 0 ? static_cast<int>(items.size()) : count);
  PutLe(bytes, 1, static_cast<uint32_t>(left_child), 4);
  for (size_t i = 0; i < items.size(); ++i) {
    size_t at = 5 + i * 34;
    PutLe(bytes, at, static_cast<uint32_t>(items[i].reference), 4);
    PutLe(bytes, at + 4, static_cast<uint32_t>(items[i].child), 4);
    bytes[at + 8] = static_cast<char>(items[i].key.size());
    bytes.replace(at + 9, items[i].key.size(), items[i].key);
  }
  return bytes;
}

// An index file: record 0 with root, then pages 1, 2, ...
inline std::string IndexFile(int32_t root, const std::vector<std::string>& pages,
                             uint16_t header_size = 2045) {
  std::string bytes = HeaderRecord(0, 0, root, header_size, 2045);
  for (const std::string& page : pages) bytes += page;
  return bytes;
}

// What a child process left behind.
struct ChildOutcome {
  int exit_code = -1;
  std::string console;  // the captured console at the end of the program
};

namespace internal {
inline platform::FaultPlatform* child_platform = nullptr;
inline std::string child_console_path;
inline void SaveConsole() {
  std::ofstream out(child_console_path, std::ios::binary | std::ios::trunc);
  out << child_platform->ConsoleText();
}
}  // namespace internal

// Exit code of a child whose body returned instead of ending the program.
inline constexpr int kBodyReturned = 99;

// Runs body in a child process whose current directory is dir, behind a FaultPlatform that
// captures the console (plain, no terminals unless the body says otherwise). The console
// text is saved by an exit procedure, so it survives every end of the program.
inline ChildOutcome RunInChild(const std::string& dir,
                               const std::function<void(platform::FaultPlatform&)>& body) {
  std::string console_path = dir + "/child-console.txt";
  std::remove(console_path.c_str());
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(98);
    internal::child_platform = new platform::FaultPlatform();
    internal::child_console_path = console_path;
    platform::SetOs(internal::child_platform);
    internal::child_platform->CaptureConsole(true);
    internal::child_platform->SetTerminals(false, false);
    platform::RegisterExitProcedure(internal::SaveConsole);
    body(*internal::child_platform);
    platform::HaltProgram(kBodyReturned);
  }
  ChildOutcome outcome;
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.console = testing_support::ReadWholeFile(console_path);
  return outcome;
}

}  // namespace dorvik::source_testing
