#include "engine/repair/repair_files.h"

#include "engine/base/status.h"
#include "engine/files/files.h"
#include "platform/platform.h"

namespace dorvik {

RepairOutcome LastRepair;

namespace {

// The folder that holds name: the resolved name up to its last "/" (the current folder
// for a name without one, the root for "/x").
std::string FolderOf(const std::string& name) {
  std::string path = platform::Os().ResolveName(name);
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void Refuse(const std::string& cause) {
  LastRepair.cause = cause;
  SetStoreError(kErrAccessDenied);
  LastDosError = platform::kDosAccessDenied;
  LastDosFunction = kFnAttributes;
}

// False (refused) when name is there but is a folder or cannot be written.
bool Writable(const std::string& name, bool folder) {
  uint16_t attributes = 0;
  uint16_t code = platform::Os().GetAttributes(name, &attributes);
  if (code == platform::kDosFileNotFound || code == platform::kDosPathNotFound) {
    if (!folder) return true;  // a file that is not there is made, not written
    Refuse(name + ": the folder does not exist");
    return false;
  }
  if (code != platform::kDosOk) {
    Refuse(name + ": cannot be looked at (DOS error " + std::to_string(code) + ")");
    return false;
  }
  if (!folder && (attributes & platform::kAttrDirectory) != 0) {
    Refuse(name + ": is a folder, not a file");
    return false;
  }
  if ((attributes & platform::kAttrReadOnly) != 0) {
    Refuse(name + (folder ? ": the folder is read-only, so the repair could not move its files"
                          : ": the file is read-only"));
    return false;
  }
  return true;
}

void DeleteIfThere(const std::string& name) {
  if (!NameExists(name)) return;
  StoreFile file;
  AssignStoreFile(file, name);
  DeleteFile(file);
}

// Renames from to to; with allow_copy, a rename that cannot reach the target (another
// device) is done as a copy and a delete of the source.
void Move(const std::string& from, const std::string& to, bool allow_copy) {
  StoreFile file;
  AssignStoreFile(file, from);
  RenameFile(file, to);
  if (StoreOk || !allow_copy || NameExists(to)) return;
  ResetStoreStatus();
  CopyFile(from, to, true);
  if (!StoreOk) {
    // A partial copy must not be taken for the saved file while the source holds it.
    SavedStatus failed;
    if (NameExists(from)) DeleteIfThere(to);
    failed.Restore();
  }
}

}  // namespace

RepairFileSet RepairFilesOf(const std::string& data_name, const std::string& index_name,
                            const std::string& save_name, bool save_present) {
  RepairFileSet files;
  files.data = ForceExtension(data_name, kDataExtension);
  files.index = ForceExtension(index_name, kIndexExtension);
  files.saved = ForceExtension(save_name, kSavedExtension);
  files.saved_index = ForceExtension(index_name, kSavedIndexExtension);
  files.log = ForceExtension(data_name, kLogExtension);
  files.save_present = save_present;
  return files;
}

bool RepairMayStart(const RepairFileSet& files) {
  ResetStoreStatus();
  for (const std::string* name :
       {&files.data, &files.index, &files.saved, &files.saved_index, &files.log}) {
    if (!Writable(*name, false)) return false;
  }
  for (const std::string* name : {&files.data, &files.index, &files.saved}) {
    if (!Writable(FolderOf(*name), true)) return false;
  }
  return true;
}

bool SetAside(const RepairFileSet& files) {
  ResetStoreStatus();
  LastRepair.taken_over = NameExists(files.saved);
  if (LastRepair.taken_over) {
    // An earlier run stopped before it ended: name.SAV holds the records as they were,
    // name.IXS (or, when it has not been moved yet, name.IX) the index that went with
    // them; the files under the store's own names are half-made.
    if (!NameExists(files.saved_index) && NameExists(files.index)) {
      Move(files.index, files.saved_index, false);
      if (!StoreOk) return false;
    }
    DeleteIfThere(files.data);
    if (StoreOk) DeleteIfThere(files.index);
    return StoreOk;
  }
  if (!NameExists(files.data)) {
    SetStoreError(kErrNoSavedFile);
    return false;
  }
  // Left over from a repair that had ended.
  DeleteIfThere(files.saved_index);
  if (!StoreOk) return false;
  Move(files.data, files.saved, files.save_present);
  if (!StoreOk) return false;
  if (NameExists(files.index)) {
    Move(files.index, files.saved_index, false);
    if (!StoreOk) {
      SavedStatus failed;
      PutBack(files, false);
      failed.Restore();
      return false;
    }
  }
  return true;
}

bool PutBack(const RepairFileSet& files, bool made_new) {
  SavedStatus kept;
  ResetStoreStatus();  // the failure that called for it is not a failure of these steps
  bool ok = true;
  auto step = [&](const std::string& what) {
    if (StoreOk) return;
    ok = false;
    if (LastRepair.cause.empty()) LastRepair.cause = what;
  };
  if (NameExists(files.saved)) {
    DeleteIfThere(files.data);
    step("the half-made " + files.data + " could not be deleted");
    if (ok) {
      Move(files.saved, files.data, files.save_present);
      step(files.saved + " could not be put back as " + files.data);
    }
  }
  if (ok && NameExists(files.saved_index)) {
    DeleteIfThere(files.index);
    step("the half-made " + files.index + " could not be deleted");
    if (ok) {
      Move(files.saved_index, files.index, false);
      step(files.saved_index + " could not be put back as " + files.index);
    }
  } else if (ok && made_new) {
    DeleteIfThere(files.index);
    step("the half-made " + files.index + " could not be deleted");
  }
  kept.Restore();
  return ok;
}

bool DropSetAside(const RepairFileSet& files) {
  ResetStoreStatus();
  DeleteIfThere(files.saved);
  if (!StoreOk) return false;
  DeleteIfThere(files.saved_index);
  // The repair is done once name.SAV is gone; a name.IXS that stays is dropped by the
  // next repair.
  ResetStoreStatus();
  return true;
}

}  // namespace dorvik
