// Running the built dorvik tool from a test: its exit code, standard output and error
// output apart. A sanitizer report ends the tool with 99, never with one of its codes.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/test_support.h"
#include "testing/program_test_support.h"

namespace dorvik::tool_test {

struct ToolRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs tool with args, no input, output on a pipe and the error output in a file.
inline ToolRun RunTool(const std::string& tool, const std::vector<std::string>& args) {
  using program_test::Quote;
  testing_support::TempDir scratch;
  std::string err_file = scratch / "err";
  std::string command =
      "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:exitcode=99 "
      "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=99 " +
      Quote(tool);
  for (const std::string& a : args) command += " " + Quote(a);
  command += " 2>" + Quote(err_file) + " </dev/null";
  ToolRun run;
  // The test runs the tool it built, through a shell, with paths it quoted itself.
  FILE* pipe = ::popen(command.c_str(), "r");  // NOLINT(cert-env33-c)
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  int status = ::pclose(pipe);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = testing_support::ReadWholeFile(err_file);
  return run;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

}  // namespace dorvik::tool_test
