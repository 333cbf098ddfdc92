// dorvik schema: the table and index definitions of the SQLite export, for loading an
// export into an SQL database.
#include "tools/dorvik/dorvik_commands.h"
#include "tools/dorvik/dorvik_output.h"

namespace dorvik::tool {

int RunSchema(const CommandLine& line) {
  OutputOptions options;
  if (!ReadOutputOptions(line, &options)) return kDorvikTrouble;
  // The indexes follow the database's keys: five or six.
  InspectedStore inspected;
  if (!inspected.Open(line.database, line.flags.count("--force") != 0)) return kDorvikTrouble;
  for (const std::string& statement : SqliteSchema(options, inspected.store().key_count)) {
    Out(statement);
  }
  return kDorvikDone;
}

}  // namespace dorvik::tool
