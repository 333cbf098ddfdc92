// Helpers of the tests of several programs on one contact database: sources and databases
// whose contacts carry names no other run uses, and the independent reading of a
// database afterwards through the dorvik tool (a process of its own). For tests only.
#pragma once

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/running_program.h"

namespace dorvik::shared_use {

// The built programs.
struct Programs {
  std::string zemtro;
  std::string palquin;
  std::string dorvik;
  std::string nubrix;
};

// The name of contact i of run `run`: unique across runs, and the key-1 text of the
// contact (KeyText1, upper-cased by the source's index).
inline std::string ContactName(const std::string& run, int i) {
  char number[16];
  std::snprintf(number, sizeof number, "%05d", i);
  return run + "N" + number;
}

// Runs a program to its end in dir; returns its exit code, output and error output.
struct Finished {
  int code = -1;
  std::string out;
  std::string err;
};
inline Finished RunToEnd(const std::string& program, const std::string& dir,
                         const std::vector<std::string>& parameters,
                         const std::map<std::string, std::string>& environment = {}) {
  static int serial = 0;
  const std::string tag = "run" + std::to_string(++serial);
  testing_support::RunningProgram running(program, dir, parameters, environment, tag + ".out",
                                          tag + ".err");
  Finished done;
  done.code = running.Wait();
  done.out = running.Output();
  done.err = running.ErrorOutput();
  std::remove((dir + "/" + tag + ".out").c_str());
  std::remove((dir + "/" + tag + ".err").c_str());
  return done;
}

// Makes the NUBRIX source dir/name of count contacts named ContactName(run, i).
inline bool MakeSource(const Programs& programs, const std::string& dir, const std::string& name,
                       const std::string& run, int count) {
  std::string csv = "KeyText1,KeyText2,Phone\n";
  for (int i = 0; i < count; ++i) {
    csv += ContactName(run, i) + ",First " + std::to_string(i) + ",555" + std::to_string(i) + "\n";
  }
  testing_support::WriteWholeFile(dir + "/" + name + ".csv", csv);
  std::vector<std::string> parameters{"make"};
  if (count > 500) parameters.insert(parameters.end(), {"--page-items", "4"});
  parameters.insert(parameters.end(), {name, name + ".csv"});
  return RunToEnd(programs.nubrix, dir, parameters).code == 0;
}

// Makes the contact database dir/name of count contacts of run (a source converted).
inline bool MakeDatabase(const Programs& programs, const std::string& dir, const std::string& name,
                         const std::string& run, int count) {
  if (!MakeSource(programs, dir, name + "_SRC", run, count)) return false;
  return RunToEnd(programs.zemtro, dir, {name + "_SRC", name}, {{"DORVIK_NETWORK", ""}}).code == 0;
}

// What dorvik says of a database: whether it checks sound, and how often each key-1 text
// occurs among its contacts (from an export in the order of the data file).
struct Reading {
  int check_code = -1;
  std::string check_report;
  int export_code = -1;
  std::map<std::string, int> names;
};
inline Reading ReadDatabase(const Programs& programs, const std::string& dir,
                            const std::string& name) {
  Reading reading;
  Finished check = RunToEnd(programs.dorvik, dir, {"check", name});
  reading.check_code = check.code;
  reading.check_report = check.err + check.out;
  Finished exported = RunToEnd(programs.dorvik, dir, {"export", name, "--key", "0"});
  reading.export_code = exported.code;
  std::istringstream lines(exported.out);
  std::string line;
  int column = -1;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream cells(line);
    while (std::getline(cells, field, ',')) fields.push_back(field);
    if (column < 0) {
      for (size_t c = 0; c < fields.size(); ++c) {
        if (fields[c] == "KeyText1") column = static_cast<int>(c);
      }
      continue;
    }
    if (static_cast<size_t>(column) < fields.size()) ++reading.names[fields[column]];
  }
  return reading;
}

}  // namespace dorvik::shared_use
