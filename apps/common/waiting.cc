#include "apps/common/waiting.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "contacts/open_loop.h"
#include "contacts/retry.h"
#include "platform/platform.h"

namespace dorvik {
namespace {

// The pause after a busy failure is a millisecond for the first tenth of a second of a
// wait, then doubles up to 16 ms. A lock that another station holds for one change is
// free again within milliseconds, and a station that waits for its turn
// (engine/shared/turns.h) must try again while the others step back for it; a try that
// is refused is one system call. One held for long is tried every 16 ms, which costs
// next to no CPU.
constexpr uint32_t kFirstRetryPause = 1;
constexpr int64_t kQuickTriesMilliseconds = 100;
constexpr uint32_t kLongestRetryPause = 16;
int64_t waited_milliseconds = 0;
uint32_t next_pause = kFirstRetryPause;

std::string ProgramName() {
  std::string path = platform::Os().OwnPath();
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return name.empty() ? std::string("dorvik") : name;
}

}  // namespace

bool PaceBusyRetry() {
  if (!IsRetryable()) {
    waited_milliseconds = 0;
    next_pause = kFirstRetryPause;
    return false;
  }
  const int seconds = OperationWaitSeconds();
  if (waited_milliseconds >= int64_t{seconds} * 1000) {
    waited_milliseconds = 0;
    next_pause = kFirstRetryPause;
    ShowDetail("gave up after waiting " + std::to_string(seconds) +
               " seconds for another program that holds the database");
    return true;
  }
  platform::Os().Delay(next_pause);
  waited_milliseconds += next_pause;
  if (waited_milliseconds >= kQuickTriesMilliseconds) {
    next_pause = std::min(next_pause * 2, kLongestRetryPause);
  }
  return false;
}

void ShowDetail(std::string_view text) {
  platform::Os().ErrorWrite(ProgramName() + ": " + std::string(text) + "\n");
}

}  // namespace dorvik
