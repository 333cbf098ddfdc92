// What the commands of dorvik share: output and messages, the options of a command line,
// opening a database to look at it, and names of engine errors.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/common/error_text.h"
#include "engine/state/record_store.h"
#include "tools/dorvik/read_lock.h"

namespace dorvik::tool {

// A line of data on standard output, a message on standard error ("dorvik: " first). A
// line that cannot be written ends the program (platform/program_output.h): output cut
// short never looks complete.
void Out(const std::string& text);
void Error(const std::string& text);

// Progress of a long command (rebuild, reorganise, export, check): one line on standard
// error rewritten in place, shown only when standard error is a terminal and the user did
// not ask for quiet, so that a pipe or a file receives the results only.
void SetQuiet(bool quiet);
// Records between two progress lines of a walk over the records.
inline constexpr size_t kProgressEvery = 1000;
bool ProgressShown();
// Shows text as the progress line (a carriage return first, the rest of the line cleared).
void ShowProgress(const std::string& text);
// Ends the progress line, when one was shown, with a line end.
void EndProgress();

// The command line of one command: its database and its options.
struct CommandLine {
  std::string command;
  std::string database;
  std::vector<std::string> operands;          // after the database (keys N)
  std::set<std::string> flags;                // --force, --json, --keys
  std::map<std::string, std::string> values;  // --key N, --format F (the last one given)
  // Every value of each option, in the order given (--where, which may be repeated).
  std::map<std::string, std::vector<std::string>> all_values;
};

// A store opened to be looked at, closed at the end of the scope.
class InspectedStore {
 public:
  InspectedStore() = default;
  ~InspectedStore();
  InspectedStore(const InspectedStore&) = delete;
  InspectedStore& operator=(const InspectedStore&) = delete;

  // Opens database read-only. False after writing what is wrong to standard error.
  // Without force it first takes the read lock (read_lock.h), waiting as long as a
  // program waits at an open for a writer to let go.
  bool Open(const std::string& database, bool force);
  RecordStore& store() { return *store_; }
  bool marked() const { return marked_; }
  bool journal() const { return journal_; }
  // The dialog file as it stood when the read lock was taken (none without the lock).
  const std::optional<std::vector<unsigned char>>& dialog() const { return lock_.dialog(); }

 private:
  ReadLock lock_;  // released after the store is closed
  RecordStore* store_ = nullptr;
  bool marked_ = false;
  bool journal_ = false;
};

// Whether the database's journal and dialog file holds a journal of a change that did
// not end (records after its first byte, and not the dialog marker).
bool JournalLeftOver(const std::string& database, bool force);
// The same for the bytes of a dialog file.
bool JournalLeftOver(const std::vector<unsigned char>& dialog);

// "error N (what it means)" for the engine's status.
using dorvik::EngineErrorText;

// A key text with every byte outside printable ASCII (and the backslash) as \xHH.
std::string Escaped(const std::string& text);
// The bytes of an escaped text: every backslash starts \xHH. Nothing for a text that no
// Escaped gives (a lone backslash, or one not followed by x and two hex digits).
std::optional<std::string> Unescaped(const std::string& text);

// A JSON string of UTF-8 text.
std::string JsonString(const std::string& text);

// Every record in use of the store's data file, in section order: head section numbers.
// False (StoreError set) when the scan could not read the data file.
bool HeadSections(RecordStore& store, std::vector<DataReference>* heads);

// Reads a whole record; false (StoreError set) when it cannot be read.
bool ReadRecord(RecordStore& store, DataReference reference, std::vector<uint8_t>* record);

// Parses a number option; nullopt when it is not a whole number.
std::optional<int> NumberOf(const std::string& text);

}  // namespace dorvik::tool
