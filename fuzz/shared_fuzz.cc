// Fuzz target: a store opened for shared use whose files, dialog file included, are made of
// outside bytes. The input holds a data file, a dialog file and an index file; the store
// is opened shared (the open reads the dialog file's gate, its flag area and any journal a
// writer left in it), read-locked (which applies the change flags other stations left),
// walked key by key through the shared reads, write-locked and unlocked (which publishes
// into every station's flag set), and closed. Whatever the bytes, every step must answer
// with a status, never crash, hang or touch memory outside its buffers.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "engine/base/status.h"
#include "engine/pager/page_pool.h"
#include "engine/keys/keys.h"
#include "engine/records/section_buffer.h"
#include "engine/records/var_records.h"
#include "engine/shared/network.h"
#include "engine/shared/shared_store.h"
#include "engine/store/store.h"
#include "fuzz/engine_fuzz.h"
#include "fuzz/fuzz_support.h"
#include "platform/heap.h"

namespace {

std::string directory;

void Setup() {
  directory = dorvik::fuzz::MakeScratchDirectory();
  dorvik::fuzz::StartEngine();
  // Station 3 of a network of 50, locking through the platform's byte-range locks.
  dorvik::InstallLockDriver(dorvik::PlatformLockDriver(), 3, 50, 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (Setup(), true);
  (void)ready;
  if (size < 5) return 0;
  const bool saved = (data[4] & 1) != 0;
  size_t data_size = static_cast<size_t>(data[0] | data[1] << 8);
  size_t dialog_size = static_cast<size_t>(data[2] | data[3] << 8);
  data += 5;
  size -= 5;
  data_size = std::min(data_size, size);
  dialog_size = std::min(dialog_size, size - data_size);
  dorvik::fuzz::WriteInputFile(directory, "N.DAT", data, data_size);
  dorvik::fuzz::WriteInputFile(directory, "N.DIA", data + data_size, dialog_size);
  dorvik::fuzz::WriteInputFile(directory, "N.IX", data + data_size + dialog_size,
                               size - data_size - dialog_size);

  dorvik::RecordStore* store = nullptr;
  if (saved) {
    dorvik::OpenSharedStoreSaved(store, directory + "/N");
  } else {
    dorvik::OpenSharedStore(store, directory + "/N");
  }
  if (!dorvik::StoreOk || store == nullptr) return 0;
  dorvik::ReadLockStore(*store);
  if (dorvik::StoreOk) {
    for (int k = 1; k <= store->key_count; ++k) {
      dorvik::SharedUsedKeys(*store, k);
      dorvik::RewindKey(*store, k);
      std::string key;
      dorvik::DataReference reference = 0;
      for (int steps = 0; steps < 1000; ++steps) {
        dorvik::SharedNextKey(*store, k, reference, key);
        if (!dorvik::StoreOk) break;
        static uint8_t record[65536];
        uint16_t count = 0;
        dorvik::GetVarRecord(*store, reference, record, &count);
      }
    }
    dorvik::UnlockStore(*store);
  }
  dorvik::LockStore(*store);
  if (dorvik::StoreOk) dorvik::UnlockStore(*store);
  dorvik::CloseSharedStore(store);
  return 0;
}
