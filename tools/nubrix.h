// nubrix: writes NUBRIX source databases from CSV files and dumps them back as CSV.
//
//   nubrix make [--page-items N] [--free N] NAME FILE.csv
//   nubrix dump NAME
//   nubrix --help
//
// make reads the whole CSV and checks every value before it creates a file, and it never
// replaces an existing database. dump reads through the same reader library as the
// converter, so a damaged database ends in the same fatal-error report; it opens the
// database read-only and never changes it.
#pragma once

#include <string>
#include <vector>

namespace dorvik {

enum NubrixExitCode {
  kNubrixDone = 0,
  kNubrixWrongUse = 1,  // bad command line
  kNubrixFailed = 2,    // bad CSV, existing or unreadable database, a failed write
  kNubrixDamaged = 3,   // dump met a damaged database (fatal-error report written)
};

// A CSV column: the contact field the converter fills from the source offset, and its
// capacity. Flags (offset 0 here) is the five single characters at 242, 244, ..., 250.
struct NubrixColumn {
  const char* name;
  int offset;
  int capacity;
};
inline constexpr NubrixColumn kNubrixColumns[] = {
    {"Text1", 4, 15},       {"KeyText1", 20, 25}, {"KeyText2", 46, 25}, {"KeyText3", 72, 40},
    {"Text2", 113, 35},     {"Text3", 149, 35},   {"Text4", 185, 25},   {"Text5", 211, 2},
    {"PostalCode", 214, 9}, {"Phone", 224, 10},   {"Text6", 235, 4},    {"Flags", 0, 5},
};
inline constexpr int kNubrixColumnCount = 12;
inline constexpr int kNubrixKeyColumn = 1;  // KeyText1
inline constexpr int kNubrixFlagsColumn = 11;

// Runs the command line (the arguments after the program's name) and returns the exit
// code; everything is written to the console. A fatal error of the reader ends the
// program from inside with kNubrixDamaged.
int RunNubrix(const std::vector<std::string>& args);

}  // namespace dorvik
