// The merger's run: banner, help screen, the master database and every database merged
// into it record by record in the order of key 1, the counts and the closing line. The
// program's modules (the engine, then the contact layer) are started before it runs.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dorvik_version.h"

namespace dorvik {

inline constexpr std::string_view kMergerBanner = "PALQUIN version " DORVIK_VERSION " for Linux";

// The 17 lines of the help screen (the boxed banner in UTF-8 box-drawing characters).
std::vector<std::string> MergerHelpLines();

// Exit codes of the merger.
enum MergerExit : int {
  kMergerDone = 0,    // every database named was merged whole; also the help screen
  kMergerFailed = 1,  // a database not merged whole, the master not opened, written or
                      // closed, an abort (reason code 1), output that could not be written
};

// Starts the modules in their order: the checked program output, the engine, the
// contact layer.
void StartMergerModules();
// Runs the merger with its parameters and ends the program with its exit code. A first
// parameter --help, -h or --version is answered before anything else is done.
[[noreturn]] void RunMerger(std::span<const std::string> parameters);

}  // namespace dorvik
