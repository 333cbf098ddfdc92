// The converter's command line: source database, contact database, optional /S.
//
//   zemtro SOURCE CONTACTS [/S]
//
// One of the suite's own extensions given with either name is ignored. "?" as the first
// parameter, or no second parameter, asks for the usage text. A third parameter whose
// first character is "/" or "-" and whose second is "S" or "s" (/S, -s, /SAVE ...), or
// --save, turns on auto save. Anything else is a mistake that touches nothing: a name
// that starts with "-" (an option, never a file name), a third parameter that is not the
// switch (--savex, S), a fourth parameter.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace dorvik {

// Exit codes of the converter.
enum ConverterExit : int {
  kConverterDone = 0,
  kConverterFailed = 1,  // a name missing, open, read, write or close failure, output failed
  kConverterNoSectionBuffer = 2,  // raised by the contact layer through the halt callback
  kConverterTooManyFiles = 6,     // raised by the contact layer through the halt callback
};

struct ConverterCommandLine {
  bool usage = false;        // write UsageText ("?" asked for it; otherwise a name is missing)
  std::string source_name;   // parameter 1 without its extension, as given
  std::string contact_name;  // parameter 2 without its extension, as given
  bool auto_save = false;
};

// Reads the parameters that follow the program name.
ConverterCommandLine ReadConverterCommandLine(std::span<const std::string> parameters);

// The name without the extension of its last path component, when that is one of the
// suite's own (DAT, IX, DIA, IXN, SAV, MSG, any case) or a bare dot: backup.2024-01 stays
// itself. The path in front stays as it is. Names are never cut to a length.
std::string NameWithoutExtension(std::string_view name);
// The name under which the source database is opened: the name as given. Linux names
// that differ in letter case are different files (Exports/ and EXPORTS/, cust.DAT and
// CUST.DAT), so an upper-cased name could open another database, whose record 0 the
// close rewrites. A name that does not exist as given is still found without regard to
// case by the platform.
std::string SourceOpenName(std::string_view source_name);
bool AutoSaveSwitch(std::string_view parameter);

// The three lines and the empty line written for a command-line error.
std::string_view UsageText();

}  // namespace dorvik
