#include "apps/common/waiting.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "contacts/open_loop.h"
#include "contacts/retry.h"
#include "platform/platform.h"

namespace dorvik {
namespace {

// The pause after a busy failure starts at a millisecond and doubles up to its longest:
// a lock that another station holds for one change is free again within milliseconds,
// and a station that waits for its turn (engine/shared/turns.h) must try again while the
// others step back for it; one held for long is tried every 4 ms (a try that is refused
// is one system call), which costs next to no CPU.
constexpr uint32_t kFirstRetryPause = 1;
constexpr uint32_t kLongestRetryPause = 4;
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
  next_pause = std::min(next_pause * 2, kLongestRetryPause);
  return false;
}

void ShowDetail(std::string_view text) {
  platform::Os().ErrorWrite(ProgramName() + ": " + std::string(text) + "\n");
}

}  // namespace dorvik
