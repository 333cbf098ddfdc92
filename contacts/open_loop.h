// The open loop that both forms of the contact layer share: open the store; wait while
// another program holds it; make it when its files are missing; repair it when the
// engine reports damage; fail at once, with the cause, when a file or folder cannot be
// used at all.
//
// Waiting. A store another program holds (a sharing or lock conflict, class 2) is tried
// again after a pause that starts at 1 to 2 ms and doubles up to 32 to 64 ms (random
// within each step, so that programs that wait for each other do not keep meeting), for
// at most OpenWaitSeconds(); the first
// wait shows "Database is in use by another program; waiting...". Making and repairing
// run with the store held alone (engine/shared/store_hold.h): they wait in the same way
// until no other program has the store open. Repairs that fail kMaxFailedRepairs times in
// a row end the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "contacts/callbacks.h"

namespace dorvik {

// Seconds a program waits for a database that another program holds: at its open
// (kOpenWaitSeconds) and for a locked operation while it works (kOperationWaitSeconds).
// DORVIK_WAIT_SECONDS in the environment (a whole number 1..86400) replaces both.
inline constexpr int kOpenWaitSeconds = 60;
inline constexpr int kOperationWaitSeconds = 300;
int OpenWaitSeconds();
int OperationWaitSeconds();
inline constexpr const char* kWaitVariable = "DORVIK_WAIT_SECONDS";

// The message shown at the first wait of an open.
inline constexpr const char* kInUseMessage = "Database is in use by another program; waiting...";

// What the loop needs of the form that runs it.
struct OpenLoopSteps {
  std::function<bool()> is_open;           // the store is open already
  std::function<void()> open;              // one shared open (status in StoreOk/StoreError)
  std::function<bool()> make;              // makes the store (and leaves it open)
  std::function<void()> close;             // closes the store that make left open
  std::function<bool(bool full)> repair;   // rebuild (full) or reorganise
  std::function<bool(int16_t error)> ask;  // may the store be reorganised after error?
  std::function<void()> too_many_files;    // ends the program (does not return)
  std::function<void()> created;           // "Created database " and the made name
  MessageHook message = nullptr;
};

// Runs the loop for the store name. True when the store is open.
bool RunOpenLoop(const std::string& name, const OpenLoopSteps& steps);

// Why the last open of the layer failed, for a line on standard error ("PATH: is a
// directory", "gave up after waiting 60 seconds for ..."); empty when it did not fail or
// the user declined a repair.
const std::string& OpenFailureCause();

// The cause of the current status when it says that a file or folder cannot be used at
// all (no permission, a folder where a file should be, a folder that does not exist),
// as "PATH: cause"; empty for any other status.
std::string UnusableFileCause();

// Pauses between tries of something another program holds: sleeps (a few milliseconds
// at first, up to 64 ms) and counts the time waited against a bound. Wait() is false once
// the bound is reached (without sleeping then).
class WaitPacer {
 public:
  explicit WaitPacer(int seconds) : limit_milliseconds_(int64_t{seconds} * 1000) {}
  bool Wait();
  void Reset() {
    waited_milliseconds_ = 0;
    bound_milliseconds_ = kFirstBound;
  }
  bool waited() const { return waited_milliseconds_ > 0; }

 private:
  static constexpr uint32_t kFirstBound = 2;
  int64_t limit_milliseconds_;
  int64_t waited_milliseconds_ = 0;
  uint32_t bound_milliseconds_ = kFirstBound;
};

}  // namespace dorvik
