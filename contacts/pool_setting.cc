/*
 * Turns the DORVIK_POOL_MB text into a heap figure: PoolSettingMb checks the text,
 * MemoryFigureForPool picks a figure that yields the wanted buffer count, and ApplyPoolSetting
 * joins them, reporting a bad value on standard error.
 */
#include "contacts/pool_setting.h"

#include "platform/heap.h"
#include "platform/platform.h"

namespace dorvik {

namespace {
constexpr int64_t kBufferHeap = 2456;
constexpr int64_t kHeapPerGroup = 153600;  // every started 153 600 bytes: 8 buffers more
constexpr int64_t kBuffersPerGroup = 8;
}  // namespace

int64_t MemoryFigureForPool(int mb) {
  // For 1 MiB, 1048576 / 2456 = 426 buffers and 54 groups, so the figure is 53 × 153600 + 76800 =
  // 8217600, which gives back 54 groups of 8, or 432 buffers.
  int64_t buffers = int64_t{mb} * 1024 * 1024 / kBufferHeap;
  int64_t groups = (buffers + kBuffersPerGroup - 1) / kBuffersPerGroup;
  if (groups < 1) groups = 1;
  // Inside the last group's range: F div 153600 + 1 = groups.
  return (groups - 1) * kHeapPerGroup + kHeapPerGroup / 2;
}

std::optional<int> PoolSettingMb(const std::optional<std::string>& text, std::string* problem) {
  problem->clear();
  if (!text || text->empty()) return std::nullopt;
  const std::string& value = *text;
  int64_t mb = 0;
  // Six digits at most, so mb cannot overflow; after a non-digit the loop stops adding, and digits
  // stays false.
  bool digits = !value.empty() && value.size() <= 6;
  for (char c : value) {
    if (c < '0' || c > '9') digits = false;
    if (digits) mb = mb * 10 + (c - '0');
  }
  if (!digits || mb < 1 || mb > kPoolSettingMaxMb) {
    *problem = std::string(kPoolSetting) + "=" + value +
               ": the page pool's size must be a whole number of MiB from 1 to " +
               std::to_string(kPoolSettingMaxMb) + "; the default size is used";
    return std::nullopt;
  }
  return static_cast<int>(mb);
}

void ApplyPoolSetting() {
  std::string problem;
  std::optional<int> mb = PoolSettingMb(platform::Os().Environment(kPoolSetting), &problem);
  if (!problem.empty()) platform::Os().ErrorWrite(problem + "\n");
  if (mb) platform::SetHeapFigure(MemoryFigureForPool(*mb));
}

}  // namespace dorvik
