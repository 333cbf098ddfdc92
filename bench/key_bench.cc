// Key benchmark: inserts N keys of length 20 (duplicates allowed) into one key of a new
// store with the default page pool, walks them with NextKey and deletes half of them;
// reports keys per second and page reads and writes per key, for random and ascending
// order. Usage: key_bench [DIRECTORY] [N ...]   (default N: 10000 100000 1000000)
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "engine/shared/startup.h"
#include "engine/store/store.h"
#include "engine/store/store_check.h"
#include "platform/fault_platform.h"
#include "platform/heap.h"

namespace {

using Clock = std::chrono::steady_clock;
using dorvik::platform::Op;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Phase {
  double seconds = 0;
  int reads = 0;
  int writes = 0;
};

// Counts the file reads and writes of one phase.
template <typename Body>
Phase Measure(dorvik::platform::FaultPlatform& os, Body body) {
  // Counts are zeroed before the body runs and read right after it, so store creation and the
  // other phases stay out of this phase's figures.
  os.ResetCounts();
  Clock::time_point start = Clock::now();
  body();
  Phase phase;
  phase.seconds = Seconds(start);
  phase.reads = os.Calls(Op::kRead);
  phase.writes = os.Calls(Op::kWrite);
  return phase;
}

// Times insert, walk and delete on a fresh store, then checks the store and prints one row.
// Returns false if the store won't make, an operation fails, the walk misses entries or the check
// reports problems.
bool Run(const std::string& directory, int n, bool ascending) {
  dorvik::platform::FaultPlatform os;  // no faults: it only counts
  dorvik::platform::ScopedOs scoped(os);
  dorvik::EngineStartup();
  int64_t free_heap = dorvik::platform::HeapFree();
  // Subtracts from the free heap a multiple of MinPagePoolMemory that grows with the heap. With
  // 1,000,000 bytes free, 1,000,000 / 153600 is 6, so the multiple is 7.
  int32_t reserve = static_cast<int32_t>(free_heap - int64_t{dorvik::MinPagePoolMemory()} *
                                                         (free_heap / 153600 + 1));
  int buffers = dorvik::CreatePagePool(reserve);
  dorvik::KeyTable keys{};
  // Slot 0 of the table is the key that the calls below name as key 1: its texts are 20
  // characters, and the second field of 1 lets equal texts coexist.
  keys[0] = dorvik::KeySpec{20, 1};
  dorvik::RecordStore* store = nullptr;
  std::string name = directory + "/BENCH";
  // Removes files left by an earlier run, so each run starts from an empty store.
  dorvik::DeleteStoreFiles(name);
  dorvik::MakeStore(store, name, 64, 1, keys);
  if (!dorvik::StoreOk) {
    std::fprintf(stderr, "cannot make %s: %d\n", name.c_str(), dorvik::StoreError);
    return false;
  }
  // Texts are made before any timing starts, so generating them never counts in the rates.
  std::vector<std::string> texts(static_cast<size_t>(n));
  std::mt19937 random(12345);
  for (int i = 0; i < n; ++i) {
    char text[21];
    if (ascending) {
      // Zero-padding makes text order match number order: i = 7 gives nineteen zeros followed by
      // 7.
      std::snprintf(text, sizeof text, "%020d", i);
    } else {
      for (int c = 0; c < 20; ++c) text[c] = static_cast<char>('A' + random() % 26);
      text[20] = '\0';
      // A few repeated texts: duplicates allowed, told apart by the data reference.
      if (i % 50 == 49)
        std::snprintf(text, sizeof text, "%s", texts[static_cast<size_t>(i - 1)].c_str());
    }
    texts[static_cast<size_t>(i)] = text;
  }
  bool ok = true;
  Phase insert = Measure(os, [&] {
    for (int i = 0; i < n && ok; ++i) {
      // References run from 1 to n, one per text, and DeleteKey must later give the same text and
      // reference pair.
      dorvik::AddKey(*store, 1, i + 1, texts[static_cast<size_t>(i)]);
      ok = dorvik::StoreOk;
    }
  });
  int walked = 0;
  Phase walk = Measure(os, [&] {
    RewindKey(*store, 1);
    std::string text;
    dorvik::DataReference reference = 0;
    for (;;) {
      dorvik::NextKey(*store, 1, reference, text);
      // A failing NextKey is the only way out of the loop, so walked counts every entry,
      // duplicates included, and must reach n.
      if (!dorvik::StoreOk) break;
      ++walked;
    }
  });
  Phase erase = Measure(os, [&] {
    // Removes every other entry: i = 0, 2, 4 removes references 1, 3, 5, each under the text it
    // was added with.
    for (int i = 0; i < n && ok; i += 2) {
      dorvik::DeleteKey(*store, 1, i + 1, texts[static_cast<size_t>(i)]);
      ok = dorvik::StoreOk;
    }
  });
  std::vector<std::string> problems = dorvik::CheckStore(*store);
  dorvik::CloseStore(store);
  dorvik::EngineShutdown();
  dorvik::ReleasePagePool();
  dorvik::DeleteStoreFiles(name);
  // walked was taken before the deletions, so it is compared with the full n.
  if (!ok || walked != n || !problems.empty()) {
    std::fprintf(stderr, "run failed: ok %d, walked %d of %d, %zu problems\n", ok, walked, n,
                 problems.size());
    return false;
  }
  // With n = 5 the loop deletes i = 0, 2, 4, so (5 + 1) / 2 = 3.
  const int deleted_count = (n + 1) / 2;  // every other key, the first included
  const double deleted = deleted_count;
  std::printf("| %9d | %-9s | %6d | %10.0f | %5.2f | %5.2f | %10.0f | %10.0f | %5.2f | %5.2f |\n",
              n, ascending ? "ascending" : "random", buffers, n / insert.seconds,
              static_cast<double>(insert.reads) / n, static_cast<double>(insert.writes) / n,
              n / walk.seconds, deleted / erase.seconds, erase.reads / deleted,
              erase.writes / deleted);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string directory = argc > 1 ? argv[1] : ".";
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::stoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  std::printf(
      "| keys N    | order     | pool   | insert k/s | reads/key | writes/key | walk k/s   | "
      "delete k/s | reads/del | writes/del |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (int n : sizes) {
    // For each size, random order runs before ascending order; the first failed run ends the
    // program with 1.
    for (bool ascending : {false, true}) {
      if (!Run(directory, n, ascending)) return 1;
    }
  }
  return 0;
}
