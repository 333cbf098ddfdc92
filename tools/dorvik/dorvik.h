// dorvik: looks inside, checks, exports and repairs a contact database.
//
//   dorvik COMMAND DATABASE [options]
//   dorvik --help | dorvik COMMAND --help
//
// The commands info, count, check, export and keys open the database read-only and never
// change a byte of it; rebuild and reorganise run the engine's repairs. Data goes to
// standard output, messages to standard error.
#pragma once

#include <string>
#include <vector>

namespace dorvik {

enum DorvikExitCode {
  kDorvikDone = 0,
  kDorvikProblems = 1,  // check found problems
  kDorvikTrouble = 2,   // wrong use, a database that cannot be read, a failed repair
};

// Runs the command line (the arguments after the program's name) and returns the exit
// code. The engine and the contact layer must have been started.
int RunDorvik(const std::vector<std::string>& args);

}  // namespace dorvik
