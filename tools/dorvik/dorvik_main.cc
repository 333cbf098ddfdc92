// dorvik: looks inside, checks, exports and repairs a contact database (see dorvik.h).
#include <string>
#include <vector>

#include "contacts/contact_database.h"
#include "engine/base/status.h"
#include "engine/shared/startup.h"
#include "platform/exit_chain.h"
#include "platform/program_output.h"
#include "tools/dorvik/dorvik.h"

int main(int argc, char** argv) {
  dorvik::platform::StartProgramOutput("dorvik", dorvik::kDorvikTrouble);
  dorvik::EngineStartup();
  dorvik::ContactLayerStartup();
  std::vector<std::string> args(argv + 1, argv + argc);
  dorvik::platform::HaltProgram(dorvik::RunDorvik(args));
}
