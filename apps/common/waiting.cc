#include "apps/common/waiting.h"

#include <cstdint>
#include <string>

#include "contacts/open_loop.h"
#include "contacts/retry.h"
#include "platform/platform.h"

namespace dorvik {
namespace {

constexpr uint32_t kRetryPauseMilliseconds = 500;
int64_t waited_milliseconds = 0;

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
    return false;
  }
  const int seconds = OperationWaitSeconds();
  if (waited_milliseconds >= int64_t{seconds} * 1000) {
    waited_milliseconds = 0;
    ShowDetail("gave up after waiting " + std::to_string(seconds) +
               " seconds for another program that holds the database");
    return true;
  }
  platform::Os().Delay(kRetryPauseMilliseconds);
  waited_milliseconds += kRetryPauseMilliseconds;
  return false;
}

void ShowDetail(std::string_view text) {
  platform::Os().ErrorWrite(ProgramName() + ": " + std::string(text) + "\n");
}

}  // namespace dorvik
