#include "engine/shared/journal.h"

#include "engine/shared/dia_format.h"

#include "engine/shared/network.h"
#include "engine/base/status.h"

namespace dorvik {

void ForceJournal(RecordStore& store) {
  bool kept = true;
  CommitFile(store.dialog, SharedAndNetworkActive(store), &kept);
  if (StoreOk && !kept) SeekEnd(store.dialog);
}

}  // namespace dorvik

namespace dorvik {

void ReplayLeftOverJournal(RecordStore& store) {
  ResetStoreStatus();
  int32_t size = 0;
  FileSize(store.dialog, &size);
  if (!StoreOk) return;
  if (size <= 1) return;
  unsigned char tag[2] = {};
  ReadAt(store.dialog, 1, 2, tag);
  if (StoreOk && tag[0] == (2000 & 0xFF) && tag[1] == (2000 >> 8)) return;
  // Before-images of an interrupted change: this build does not replay them, and the
  // store must not be used as it stands.
  SetStoreError(kErrJournalReplay);
}

}  // namespace dorvik
