// The commands of dorvik, one file each; every one returns the program's exit code.
#pragma once

#include "tools/dorvik/dorvik.h"
#include "tools/dorvik/dorvik_support.h"

namespace dorvik::tool {

int RunInfo(const CommandLine& line);
int RunCount(const CommandLine& line);
int RunCheck(const CommandLine& line);
int RunExport(const CommandLine& line);
int RunKeys(const CommandLine& line);
int RunFind(const CommandLine& line);
int RunImport(const CommandLine& line);
int RunSchema(const CommandLine& line);
// rebuild (full) or reorganise.
int RunRepair(const CommandLine& line, bool full);

}  // namespace dorvik::tool
