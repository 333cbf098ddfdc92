#include "apps/converter/command_line.h"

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
  line.source_name = NameWithoutExtension(parameter(1));
  line.contact_name = NameWithoutExtension(parameter(2));
  line.auto_save = AutoSaveSwitch(parameter(3));
  return line;
}

std::string NameWithoutExtension(std::string_view name) {
  const size_t separator = name.find_last_of(":\\/");
  const size_t component = separator == std::string_view::npos ? 0 : separator + 1;
  const size_t dot = name.find('.', component);
  return std::string(name.substr(0, dot));
}

std::string SourceOpenName(std::string_view source_name) {
  return std::string(source_name);
}

bool AutoSaveSwitch(std::string_view parameter) {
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
