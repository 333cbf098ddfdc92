// A program that makes a store, adds one record and one key, and then ends in the way its
// first argument names: "return" from main, "exit" (std::exit), "halt" (HaltProgram),
// "throw" (an exception nobody catches: a run-time error) or "abandon" (the process
// stops without running anything, as a crash or a power cut would). The tests run it and
// look at the files it leaves.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/base/status.h"
#include "engine/data/data_file.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "engine/shared/startup.h"
#include "engine/store/store.h"
#include "platform/exit_chain.h"

// The "throw" mode lets an exception leave main on purpose: that is the case under test.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  if (argc != 3) return 64;
  std::string mode = argv[1];
  dorvik::EngineStartup();
  if (dorvik::CreatePagePool(0) < 8) return 65;
  dorvik::KeyTable keys{};
  keys[0] = dorvik::KeySpec{20, 0};
  dorvik::RecordStore* store = nullptr;
  dorvik::MakeStore(store, std::string(argv[2]) + "/CUST", 384, 1, keys);
  if (!dorvik::StoreOk) return 66;
  char record[384] = {};
  std::strcpy(record, "ENDING");
  int32_t number = 0;
  dorvik::AddRecord(*store, &number, record);
  if (!dorvik::StoreOk) return 67;
  dorvik::AddKey(*store, 1, number, "ENDING");
  if (!dorvik::StoreOk) return 68;
  if (mode == "return") return 0;
  if (mode == "exit") std::exit(3);
  if (mode == "halt") dorvik::platform::HaltProgram(4);
  if (mode == "throw") throw std::runtime_error("run-time error");
  if (mode == "abandon") ::_exit(5);
  return 69;
}
