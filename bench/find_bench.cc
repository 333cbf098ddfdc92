// The time of one prefix lookup through a key's B-tree, inside one process (what
// 'dorvik find --key' does after its start): find_bench DATABASE KEY PREFIX...
// opens the database read-only, then for each prefix places the cursor with one descent
// and walks the matching entries; prints the lookups, the entries found and the time per
// lookup. Run by bench/dorvik.
#include <chrono>
#include <cstdio>
#include <string>

#include "engine/base/status.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "engine/shared/startup.h"
#include "engine/store/store.h"
#include "platform/heap.h"
#include "tools/dorvik/dorvik_support.h"

int main(int argc, char** argv) {
  using namespace dorvik;
  if (argc < 4) {
    std::fprintf(stderr, "usage: find_bench DATABASE KEY PREFIX...\n");
    return 2;
  }
  EngineStartup();
  CreatePagePool(static_cast<int32_t>(platform::HeapFree() - 64 * 2456));
  RecordStore* store = nullptr;
  OpenStoreForInspection(store, argv[1], false);
  if (!StoreOk) {
    std::fprintf(stderr, "find_bench: %s does not open (%d)\n", argv[1], StoreError);
    return 2;
  }
  const int key = std::stoi(argv[2]);
  long found = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 3; i < argc; ++i) {
    const std::string prefix = *tool::Unescaped(argv[i]);
    DataReference reference = 0;
    FindKeyPosition(*store, key, reference, prefix);
    while (true) {
      std::string text;
      NextKey(*store, key, reference, text);
      if (!StoreOk || text.compare(0, prefix.size(), prefix) != 0) break;
      ++found;
    }
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("find_bench: %d lookups, %ld entries found, %.4f ms per lookup\n", argc - 3, found,
              ms / (argc - 3));
  CloseStore(store);
  return 0;
}
