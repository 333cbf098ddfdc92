// dorvik: looks inside, checks, exports and repairs a contact database (see dorvik.h).
#include <string>
#include <vector>

#include "contacts/contact_database.h"
#include "engine/base/status.h"
#include "engine/shared/startup.h"
#include "platform/exit_chain.h"
#include "tools/dorvik/dorvik.h"
#include "tools/dorvik/dorvik_support.h"

int main(int argc, char** argv) {
  dorvik::EngineStartup();
  dorvik::ContactLayerStartup();
  if (dorvik::PagePoolUnusable) {
    dorvik::tool::Error("not enough memory for the page pool");
    dorvik::platform::HaltProgram(dorvik::kDorvikTrouble);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  dorvik::platform::HaltProgram(dorvik::RunDorvik(args));
}
