// Fuzz target: the walks over a raw data file of variable-length records. The input holds
// a section length (two bytes) and the data file's bytes. The file is walked record by
// record as the repair tools walk it (measured, then copied), and then the store is
// rebuilt from it with a two-key table, which walks every record once per key and inserts
// its keys. Whatever the bytes, the walk must end at the end of the file or with a status,
// never crash, hang or read outside a buffer.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "engine/base/callbacks.h"
#include "engine/base/status.h"
#include "engine/files/files.h"
#include "engine/pager/page_pool.h"
#include "engine/keys/keys.h"
#include "engine/records/section_buffer.h"
#include "engine/records/var_records.h"
#include "engine/repair/rebuild.h"
#include "engine/store/store.h"
#include "fuzz/engine_fuzz.h"
#include "fuzz/fuzz_support.h"
#include "platform/heap.h"

namespace {

std::string directory;

void Setup() {
  directory = dorvik::fuzz::MakeScratchDirectory();
  dorvik::fuzz::StartEngine();
}

// Key 1: the record's bytes 4..9; key 2: its bytes 10..11 (the empty text when shorter).
std::string Key(const uint8_t* record, int16_t key_number) {
  const size_t at = key_number == 1 ? 4 : 10;
  const size_t length = key_number == 1 ? 6 : 2;
  return std::string(reinterpret_cast<const char*>(record) + at, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  if (size < 2) return 0;
  // Small section lengths keep the walk's steps many; 21 is the least a store may have.
  const uint16_t section_length = static_cast<uint16_t>(21 + (data[0] | data[1] << 8) % 1004);
  dorvik::fuzz::WriteInputFile(directory, "W.DAT", data + 2, size - 2);
  ::unlink((directory + "/W.SAV").c_str());
  ::unlink((directory + "/W.IX").c_str());

  dorvik::StoreFile file;
  dorvik::AssignStoreFile(file, directory + "/W.DAT");
  dorvik::OpenFile(file, false);
  if (dorvik::StoreOk) {
    static uint8_t record[65536];
    int32_t position = 0;
    for (int steps = 0; steps < 5000; ++steps) {
      uint16_t count = 0;
      const int32_t before = position;
      dorvik::ReadNextVarRecord(file, section_length, &position, true, record, &count);
      if (!dorvik::StoreOk || count == 0) break;
      dorvik::ReadNextVarRecord(file, section_length, &position, false, record, &count);
      if (!dorvik::StoreOk || count == 0 || position <= before) break;
    }
    dorvik::CloseFile(file);
  }

  dorvik::KeyTable keys{};
  keys[0] = dorvik::KeySpec{6, 1};
  keys[1] = dorvik::KeySpec{2, 1};
  dorvik::RebuildStore(directory + "/W", section_length, 2, keys, Key);
  return 0;
}
