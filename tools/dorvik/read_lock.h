// The read lock of dorvik's read commands on a database that programs may share.
//
// Programs with a network kind change a database only while they hold its write lock
// (the gate byte and the write region of the dialog file), and take the write lock only
// while no station holds the flag set that is its read lock. The tool enters as a reader
// does: it takes the gate, reads the dialog file, takes flag set 0 (the set of the
// no-network station, which no station of a network uses) and lets the gate go. While it
// holds set 0 no writer starts, so the files it reads are those every station left at
// its last unlock. Without a network the programs hold the files not shared, and the
// dialog file cannot even be opened while one of them runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dorvik::tool {

class ReadLock {
 public:
  enum class Outcome {
    kHeld,       // the read lock is held; dialog() holds the dialog file as it stood
    kNotNeeded,  // no dialog file, or one nobody can write (read-only): nothing to lock
    kInUse,      // a program without a network holds the database
    kBusy,       // a writer kept the database for longer than the wait
  };

  ReadLock() = default;
  ~ReadLock();
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

  // Takes the read lock of the dialog file dialog_name, trying every 50 milliseconds for
  // at most wait_seconds while a writer holds the gate.
  Outcome Take(const std::string& dialog_name, int wait_seconds);
  const std::optional<std::vector<unsigned char>>& dialog() const { return dialog_; }

 private:
  int handle_ = -1;
  std::optional<std::vector<unsigned char>> dialog_;
};

}  // namespace dorvik::tool
