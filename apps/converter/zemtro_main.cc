// zemtro: converts a NUBRIX source database into a Dorvik contact database.
#include <string>
#include <vector>

#include "apps/converter/converter_run.h"

int main(int argc, char** argv) {
  dorvik::StartConverterModules();
  std::vector<std::string> parameters(argv + 1, argv + argc);
  dorvik::RunConverter(parameters);
}
