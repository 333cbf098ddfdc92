// Repair benchmark: fills a store with N contact-sized records (378 bytes, one section of
// 384) and five keys of lengths 20, 20, 5, 2, 2 taken from the record, closes it, then
// rebuilds it and reorganises it; reports records per second and file reads and writes per record
// for each. Usage: repair_bench [DIRECTORY] [N ...]   (default N: 10000 100000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/base/callbacks.h"
#include "engine/base/status.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "engine/records/section_buffer.h"
#include "engine/records/var_records.h"
#include "engine/repair/rebuild.h"
#include "engine/repair/reorganise.h"
#include "engine/shared/startup.h"
#include "engine/store/store.h"
#include "platform/fault_platform.h"
#include "platform/heap.h"

namespace {

using Clock = std::chrono::steady_clock;
using dorvik::platform::Op;

// A 378-byte record fits in one 384-byte section. Following the offset and length tables below,
// the five keys take bytes 4–23, 24–43, 44–48, 49–50 and 51–52 of the record.
constexpr int32_t kSection = 384;
constexpr int kRecord = 378;
constexpr int kKeys = 5;
const int kKeyOffsets[kKeys] = {4, 24, 44, 49, 51};
const int kKeyLengths[kKeys] = {20, 20, 5, 2, 2};

// Turns a 1-based key number into the slice of the record at that key's offset and length. Run
// uses it to add keys, and passes it to rebuild and reorganise so they can derive keys from stored
// records.
std::string BenchKey(const uint8_t* record, int16_t key_number) {
  int k = key_number - 1;
  return std::string(reinterpret_cast<const char*>(record) + kKeyOffsets[k],
                     static_cast<size_t>(kKeyLengths[k]));
}

dorvik::KeyTable BenchKeys() {
  dorvik::KeyTable keys{};
  for (int k = 0; k < kKeys; ++k)
    keys[k] = dorvik::KeySpec{static_cast<uint8_t>(kKeyLengths[k]), 1};
  // Every key allows duplicates except key 1, whose record bytes Run makes unique.
  keys[0].duplicates = 0;
  return keys;
}

struct Phase {
  double seconds = 0;
  int reads = 0;
  int writes = 0;
};

template <typename Body>
Phase Measure(dorvik::platform::FaultPlatform& os, Body body) {
  // Counts restart here, so filling the store before the phase is not counted.
  os.ResetCounts();
  Clock::time_point start = Clock::now();
  body();
  Phase phase;
  phase.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  phase.reads = os.Calls(Op::kRead);
  phase.writes = os.Calls(Op::kWrite);
  return phase;
}

bool Run(const std::string& directory, int n) {
  dorvik::platform::FaultPlatform os;  // no faults: it only counts
  dorvik::platform::ScopedOs scoped(os);
  dorvik::EngineStartup();
  // The pool argument is fixed at 1 << 20; the buffer count returned fills the pool column.
  int buffers = dorvik::CreatePagePool(1 << 20);
  // The section buffer is taken before any record is added and is freed only at the end of a
  // successful run.
  if (!dorvik::AllocSectionBuffer(kSection)) return false;
  std::string name = directory + "/REPAIR";
  dorvik::RecordStore* store = nullptr;
  dorvik::MakeStore(store, name, kSection, kKeys, BenchKeys());
  if (!dorvik::StoreOk) return false;
  std::mt19937 random(7);
  std::vector<uint8_t> record(kRecord);
  for (int i = 0; i < n; ++i) {
    std::memset(record.data(), 0, record.size());
    char text[64];
    // Key 1 is 12 random digits followed by 8 digits of i. A random value of 123 and i = 42 give
    // 00000000000000000123 and 00000042, and copying from byte 8 yields 000000000123 followed by
    // 00000042.
    std::snprintf(text, sizeof text, "%020u", static_cast<unsigned>(random()));
    std::snprintf(text + 20, sizeof text - 20, "%08d", i);  // key 1 stays unique
    std::memcpy(record.data() + 4, text + 8, 20);
    // Bytes 24 to the end are random letters, so keys 2 to 5 come from them and may repeat; bytes
    // 0–3 stay zero.
    for (int b = 24; b < kRecord; ++b)
      record[static_cast<size_t>(b)] = static_cast<uint8_t>('A' + random() % 26);
    dorvik::DataReference reference = 0;
    // The reference filled in here is the one that all five keys of this record point to.
    dorvik::AddVarRecord(*store, &reference, record.data(), kRecord);
    for (int k = 1; k <= kKeys && dorvik::StoreOk; ++k) {
      dorvik::AddKey(*store, k, reference, BenchKey(record.data(), static_cast<int16_t>(k)));
    }
    if (!dorvik::StoreOk) return false;
  }
  // Closing first means rebuild and reorganise work on the files by name, not on an open store.
  dorvik::CloseStore(store);
  if (!dorvik::StoreOk) return false;

  Phase rebuild =
      Measure(os, [&] { dorvik::RebuildStore(name, kSection, kKeys, BenchKeys(), BenchKey); });
  if (!dorvik::StoreOk) return false;
  Phase reorganise =
      Measure(os, [&] { dorvik::ReorganiseStore(name, kSection, kKeys, BenchKeys(), BenchKey); });
  if (!dorvik::StoreOk) return false;
  auto row = [&](const char* what, const Phase& p) {
    std::printf("| %9d | %-10s | %6d | %10.0f | %8.2f | %8.2f |\n", n, what, buffers, n / p.seconds,
                static_cast<double>(p.reads) / n, static_cast<double>(p.writes) / n);
  };
  row("rebuild", rebuild);
  row("reorganise", reorganise);
  dorvik::DeleteStoreFiles(name);
  dorvik::EngineShutdown();
  dorvik::ReleasePagePool();
  dorvik::FreeSectionBuffer();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string directory = argc > 1 ? argv[1] : "/tmp";
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::stoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 100000};
  std::printf("| records N | repair     | pool   | records/s  | reads/rec | writes/rec |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (int n : sizes) {
    // The first failing size stops the program and reports the last StoreError.
    if (!Run(directory, n)) {
      std::fprintf(stderr, "repair_bench: failed with status %d\n", dorvik::StoreError);
      return 1;
    }
  }
  return 0;
}
