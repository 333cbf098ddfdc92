// Fuzz target: a contact store made of outside bytes. The input holds a data file, a
// journal and an index file; the store is opened (a left-over journal is replayed), every
// key is walked, every record it names is read and measured, and the integrity checker
// runs. Whatever the bytes, the engine must answer with a status, never crash, hang or
// touch memory outside its buffers.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/base/status.h"
#include "engine/pager/page_pool.h"
#include "engine/keys/keys.h"
#include "engine/records/section_buffer.h"
#include "engine/records/var_records.h"
#include "engine/store/store.h"
#include "engine/store/store_check.h"
#include "fuzz/engine_fuzz.h"
#include "fuzz/fuzz_support.h"
#include "platform/heap.h"

namespace {

std::string directory;

void Setup() {
  directory = dorvik::fuzz::MakeScratchDirectory();
  dorvik::fuzz::StartEngine();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  if (size < 4) return 0;
  size_t data_size = static_cast<size_t>(data[0] | data[1] << 8);
  size_t journal_size = static_cast<size_t>(data[2] | data[3] << 8);
  data += 4;
  size -= 4;
  data_size = std::min(data_size, size);
  journal_size = std::min(journal_size, size - data_size);
  dorvik::fuzz::WriteInputFile(directory, "F.DAT", data, data_size);
  std::string dia = directory + "/F.DIA";
  if (journal_size > 0) {
    dorvik::fuzz::WriteInputFile(directory, "F.DIA", data + data_size, journal_size);
  } else {
    ::unlink(dia.c_str());
  }
  dorvik::fuzz::WriteInputFile(directory, "F.IX", data + data_size + journal_size,
                               size - data_size - journal_size);

  dorvik::RecordStore* store = nullptr;
  dorvik::OpenStore(store, directory + "/F");
  if (!dorvik::StoreOk || store == nullptr) return 0;
  dorvik::CheckStore(*store);
  for (int k = 1; k <= store->key_count; ++k) {
    dorvik::RewindKey(*store, k);
    std::string key;
    dorvik::DataReference reference = 0;
    for (int steps = 0; steps < 2000; ++steps) {
      dorvik::NextKey(*store, k, reference, key);
      if (!dorvik::StoreOk) break;
      uint16_t length = 0;
      dorvik::VarRecordLength(*store, reference, &length);
      static uint8_t record[65536];
      uint16_t count = 0;
      dorvik::GetVarRecord(*store, reference, record, &count);
    }
  }
  dorvik::CloseStore(store);
  return 0;
}
