#include "apps/common/repair_report.h"

#include "engine/repair/repair_files.h"
#include "platform/platform.h"

namespace dorvik {

bool ReportFailedRepair(std::string_view program, const std::string& name) {
  if (LastRepair.cause.empty()) return false;
  platform::Os().ErrorWrite(std::string(program) + ": " + name +
                            ": repair failed: " + LastRepair.cause + "\n");
  LastRepair.cause.clear();
  return true;
}

}  // namespace dorvik
