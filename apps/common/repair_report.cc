/*
 * Picks one detail line for a failed open, in order: a failed repair's cause, then the open loop's
 * own cause, then the caller's fallback.
 */
#include "apps/common/repair_report.h"

#include "contacts/open_loop.h"
#include "engine/repair/repair_files.h"
#include "platform/platform.h"
#include "platform/program_output.h"

namespace dorvik {

bool ReportFailedRepair(std::string_view program, const std::string& name) {
  if (LastRepair.cause.empty()) return false;
  platform::Os().ErrorWrite(std::string(program) + ": " + name +
                            ": repair failed: " + LastRepair.cause + "\n");
  // The cause is cleared, so a later call writes nothing and returns false.
  LastRepair.cause.clear();
  return true;
}

void TellOpenFailure(std::string_view program, const std::string& name,
                     const std::string& fallback) {
  if (ReportFailedRepair(program, name)) return;
  if (!OpenFailureCause().empty()) {
    platform::ErrorLine(OpenFailureCause());
    return;
  }
  platform::ErrorLine(fallback);
}

}  // namespace dorvik
