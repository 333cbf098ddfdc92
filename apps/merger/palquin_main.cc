// palquin: merges contact databases into a master contact database.
#include <string>
#include <vector>

#include "apps/merger/merger_run.h"

int main(int argc, char** argv) {
  dorvik::StartMergerModules();
  std::vector<std::string> parameters(argv + 1, argv + argc);
  dorvik::RunMerger(parameters);
}
