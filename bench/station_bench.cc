// Station benchmark: 1, 2, 4 and 8 writer programs (each a station of network kind 2 with
// its own number from a station registry in the benchmark's directory) add records with
// two keys to one shared store for a fixed time, one record per write lock, retrying
// lock conflicts after a pause of 200 microseconds. Reports records per second in total
// and the retries (refused locks and refused unlocks), then checks the store.
// Usage: station_bench [DIRECTORY] [SECONDS]   (default: /tmp, 3)
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/data/data_file.h"
#include "engine/pager/page_pool.h"
#include "engine/shared/drivers.h"
#include "engine/shared/network.h"
#include "engine/shared/shared_store.h"
#include "engine/shared/startup.h"
#include "engine/store/store.h"
#include "engine/store/store_check.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace dorvik;

constexpr int32_t kSection = 64;

// Lives in an anonymous shared mapping, so increments made by forked writers reach the parent. The
// counters are atomic so concurrent writers don't lose counts.
struct Counters {
  std::atomic<int64_t> adds;
  std::atomic<int64_t> retries;
  std::atomic<int32_t> failures;
};

void Pause() {
  ::usleep(200);
}

// Runs in a forked child, and its return value becomes the exit code: 0 on success, or 1 to 5
// telling which step failed.
int Writer(const std::string& name, int writer, Counters* counters, Clock::time_point deadline) {
  SetNetworkKind(2);
  SelectNetwork(true);
  if (!StoreOk) return 1;
  RecordStore* store = nullptr;
  for (;;) {
    OpenSharedStore(store, name);
    if (StoreOk) break;
    // Only error class 2 counts as a retryable refusal; any other failure ends the writer.
    if (StoreErrorClass() != 2) return 2;
    ++counters->retries;
    Pause();
  }
  // The deadline is checked only before taking the lock, so a record begun just before the
  // deadline is still finished.
  for (int seq = 1; Clock::now() < deadline; ++seq) {
    LockStore(*store);
    if (!StoreOk) {
      if (StoreErrorClass() != 2) return 3;
      ++counters->retries;
      Pause();
      // A refused lock retries with the same seq, so each writer's numbers have no gaps.
      --seq;
      continue;
    }
    char key[16];
    // Writer 0 with seq 5 makes A0000005: eight characters, matching key 1's length, and unique
    // because each writer has its own letter.
    std::snprintf(key, sizeof key, "%c%07d", 'A' + writer, seq);
    std::string record(kSection, '\0');
    // Replaces eight bytes at offset 4 with the key, so the record stays kSection bytes long.
    record.replace(4, 8, key);
    int32_t n = 0;
    SharedAddRecord(*store, &n, record.data());
    if (StoreOk) SharedAddKey(*store, 1, n, key);
    // Key 2 is the last four digits, 0005 in that example. Writers with equal seq share it, which
    // its table entry allows.
    if (StoreOk) SharedAddKey(*store, 2, n, std::string(key + 4, 4));
    if (!StoreOk) return 4;
    // Unlocking is retried until it is accepted, and each refusal is counted as a retry.
    for (UnlockStore(*store); !StoreOk; UnlockStore(*store)) {
      ++counters->retries;
      Pause();
    }
    // Counted only after the unlock, so adds matches the records that the later count finds.
    ++counters->adds;
  }
  CloseSharedStore(store);
  return StoreOk ? 0 : 5;
}

bool Run(const std::string& directory, int writers, double seconds) {
  std::string name = directory + "/STATION_BENCH";
  // The registry variable points at a per-run file and the station variable is cleared, so writers
  // take their numbers from the registry.
  std::string registry = directory + "/STATION_BENCH.REG";
  ::setenv(kStationRegistryVariable, registry.c_str(), 1);
  ::unsetenv(kStationVariable);
  DeleteStoreFiles(name);
  std::remove((name + ".DIA").c_str());
  KeyTable keys{};
  keys[0] = KeySpec{8, 0};
  keys[1] = KeySpec{4, 1};
  RecordStore* made = nullptr;
  // Made and closed here, so the writers only ever open the store.
  MakeSharedStore(made, name, kSection, 2, keys);
  if (!StoreOk) return false;
  CloseSharedStore(made);
  void* memory =
      ::mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  auto* counters = new (memory) Counters{};
  Clock::time_point start = Clock::now();
  // One absolute deadline is taken before forking, so every writer stops at the same moment.
  Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    pid_t pid = ::fork();
    // The child never returns into this loop; _exit hands Writer's code to waitpid.
    if (pid == 0) ::_exit(Writer(name, w, counters, deadline));
    children.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  RecordStore* store = nullptr;
  OpenSharedStore(store, name);
  // The run counts as clean only if the check finds nothing and the stored record count equals the
  // adds counted by all writers.
  bool clean =
      StoreOk && CheckStore(*store).empty() && UsedRecordCount(*store) == counters->adds.load();
  if (store != nullptr) CloseSharedStore(store);
  std::printf("| %7d | %10.0f | %9lld | %8lld | %s |\n", writers,
              static_cast<double>(counters->adds.load()) / elapsed,
              static_cast<long long>(counters->adds.load()),
              static_cast<long long>(counters->retries.load()), ok && clean ? "clean" : "FAILED");
  ::munmap(memory, sizeof(Counters));
  DeleteStoreFiles(name);
  std::remove((name + ".DIA").c_str());
  std::remove(registry.c_str());
  return ok && clean;
}

}  // namespace

int main(int argc, char** argv) {
  std::string directory = argc > 1 ? argv[1] : "/tmp";
  double seconds = argc > 2 ? std::stod(argv[2]) : 3.0;
  EngineStartup();
  // The pool is made once for all runs; fewer than 8 buffers ends the benchmark.
  if (CreatePagePool(0) < 8) return 1;
  std::printf("| writers | records/s  | records   | retries  | store |\n");
  std::printf("|---|---|---|---|---|\n");
  bool ok = true;
  // Run comes before && so every writer count still runs after a failure.
  for (int writers : {1, 2, 4, 8}) ok = Run(directory, writers, seconds) && ok;
  ReleasePagePool();
  EngineShutdown();
  return ok ? 0 : 1;
}
