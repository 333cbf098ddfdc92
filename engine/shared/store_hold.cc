#include "engine/shared/store_hold.h"

#include "engine/base/status.h"
#include "engine/files/files.h"
#include "platform/platform.h"

namespace dorvik {

bool IsSharingConflict() {
  return !StoreOk && StoreError == kErrDos &&
         (LastDosError == platform::kDosSharingViolation ||
          LastDosError == platform::kDosLockViolation);
}

StoreHold::~StoreHold() {
  Release();
}

bool StoreHold::Take(const std::string& name) {
  ResetStoreStatus();
  if (held()) return true;
  StoreFileNames names = StoreNames(name);
  data_name_ = names.data;
  AssignStoreFile(dialog_, names.dialog);
  // Another program's open makes the dialog file and deletes it again when it finds no
  // store: a file seen here can be gone by the time it is opened. It is looked at again;
  // should that keep happening, the store is in use by others and the caller waits.
  constexpr int kMostLooks = 20;
  for (int look = 1;; ++look) {
    const bool missing = FileMissing(dialog_);
    if (!StoreOk) return false;
    if (missing) {
      CreateFile(dialog_);
      created_ = StoreOk;
    } else {
      OpenFile(dialog_, false);
      if (!StoreOk && StoreError == kErrFileNotFound) {
        if (look < kMostLooks) continue;
        SetStoreError(kErrSharedOpen);
      }
    }
    break;
  }
  if (IsSharingConflict()) SetStoreError(kErrSharedOpen);
  return StoreOk;
}

void StoreHold::ClearDialog() {
  if (!held()) return;
  SavedStatus status;
  const unsigned char zero = 0;
  WriteAt(dialog_, 0, 1, &zero);
  if (StoreOk) WriteAt(dialog_, 1, 0, nullptr);
  status.Restore();
}

void StoreHold::Release() {
  if (!held()) return;
  SavedStatus status;
  CloseFile(dialog_);
  if (created_ && !NameExists(data_name_)) DeleteFile(dialog_);
  created_ = false;
  dialog_.handle = -1;
  status.Restore();
}

}  // namespace dorvik
