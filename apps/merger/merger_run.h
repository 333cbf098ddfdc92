// The merger's run: banner, help screen, the master database and every database merged
// into it record by record in the order of key 1, the counts and the closing line. The
// program's modules (the engine, then the contact layer) are started before it runs.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dorvik {

inline constexpr std::string_view kMergerBanner = "PALQUIN version 1.0 for Linux";

// The 17 lines of the help screen (the boxed banner in UTF-8 box-drawing characters).
std::vector<std::string> MergerHelpLines();

void StartMergerModules();
// Runs the merger with its parameters and ends the program with its exit code.
[[noreturn]] void RunMerger(std::span<const std::string> parameters);

}  // namespace dorvik
