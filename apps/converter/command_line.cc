#include "apps/converter/command_line.h"

#include "engine/files/files.h"

namespace dorvik {

ConverterCommandLine ReadConverterCommandLine(std::span<const std::string> parameters) {
  auto parameter = [&](size_t n) -> std::string_view {
    return n <= parameters.size() ? std::string_view(parameters[n - 1]) : std::string_view();
  };
  ConverterCommandLine line;
  if (parameter(1) == "?" || parameter(2).empty()) {
    line.usage = true;
    return line;
  }
  // A mistake on the command line ends the run before anything is opened: a name that
  // starts with "-" is an option this program does not know, and a third parameter that
  // is not the save switch, or a fourth one, is not silently ignored.
  if (parameter(1).starts_with('-') || parameter(2).starts_with('-') ||
      (!parameter(3).empty() && !AutoSaveSwitch(parameter(3))) || parameters.size() > 3) {
    line.usage = true;
    return line;
  }
  line.source_name = NameWithoutExtension(parameter(1));
  line.contact_name = NameWithoutExtension(parameter(2));
  line.auto_save = AutoSaveSwitch(parameter(3));
  return line;
}

std::string NameWithoutExtension(std::string_view name) {
  const size_t separator = name.find_last_of(":\\/");
  const size_t component = separator == std::string_view::npos ? 0 : separator + 1;
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot < component) return std::string(name);
  // Only the suite's own extensions go (or a bare dot at the end); any other dot is part
  // of the name.
  const std::string_view extension = name.substr(dot + 1);
  if (!extension.empty() && !IsSuiteExtension(extension)) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string SourceOpenName(std::string_view source_name) {
  return std::string(source_name);
}

bool AutoSaveSwitch(std::string_view parameter) {
  if (parameter == "--save") return true;
  return parameter.size() >= 2 && (parameter[0] == '/' || parameter[0] == '-') &&
         (parameter[1] == 'S' || parameter[1] == 's');
}

std::string_view UsageText() {
  return "Command line syntax error.  Consult ZEMTRO manual for\n"
         "instructions on using program.  Briefly, correct syntax\n"
         "is:    \"JOSTEL  nubrixfile  outputfile  [/S]\"\n"
         "\n";
}

}  // namespace dorvik
