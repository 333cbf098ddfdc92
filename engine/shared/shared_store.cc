#include "engine/shared/shared_store.h"

#include <algorithm>
#include <vector>

#include "engine/base/status.h"
#include "engine/base/store_list.h"
#include "engine/data/data_file.h"
#include "engine/files/files.h"
#include "engine/format/data_format.h"
#include "engine/format/dia_format.h"
#include "engine/journal/journal.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "engine/sections/sections.h"
#include "engine/shared/network.h"
#include "engine/shared/store_hold.h"
#include "platform/heap.h"
#include "platform/platform.h"

namespace dorvik {
namespace {

using ChangeSet = std::vector<unsigned char>;

SharedState& State(RecordStore& store) {
  return *store.shared;
}

const LockDriver& Driver() {
  return Network().driver;
}

ChangeSet AllChanged(const RecordStore& store) {
  return ChangeSet(static_cast<size_t>(store.shared->flag_set_size), 0xFF);
}

bool Bit(const ChangeSet& set, int k) {
  return (set[static_cast<size_t>(k / 8)] >> (k % 8) & 1) != 0;
}

void SetBit(ChangeSet& set, int k) {
  set[static_cast<size_t>(k / 8)] =
      static_cast<unsigned char>(set[static_cast<size_t>(k / 8)] | (1 << (k % 8)));
}

// --- Lock primitives on the dialog file.

bool TakeGate(RecordStore& store) {
  return Driver().lock_region(kDialogGate, 1, store.dialog.handle);
}

bool ReleaseGate(RecordStore& store) {
  return Driver().unlock_region(kDialogGate, 1, store.dialog.handle);
}

// The write region, with its attempts; when all fail the gate is released.
bool TakeWriteRegion(RecordStore& store) {
  const SharedState& state = State(store);
  for (int attempt = 0; attempt < kEngineSettings.lock_retry_count; ++attempt) {
    if (Driver().lock_region(state.write_region_offset, kWriteRegionLength, store.dialog.handle)) {
      return true;
    }
  }
  ReleaseGate(store);
  return false;
}

bool ReleaseWriteRegion(RecordStore& store) {
  return Driver().unlock_region(State(store).write_region_offset, kWriteRegionLength,
                                store.dialog.handle);
}

bool ReleaseBoth(RecordStore& store);

// True when no other station holds its read region: the flag sets before the write
// region can all be locked (the sets inside the write region cannot be held while the
// region is). Only asked with the gate and the write region held and no own read region.
bool NoReadersInside(RecordStore& store) {
  const int32_t length = State(store).write_region_offset - kDialogFlagSets;
  if (length <= 0) return true;
  if (!Driver().lock_region(kDialogFlagSets, length, store.dialog.handle)) return false;
  Driver().unlock_region(kDialogFlagSets, length, store.dialog.handle);
  return true;
}

// Gate, then write region, then no reader inside; 10330 when any is refused. A writer
// changes the files only while no station holds its read lock: a reader's walk never
// meets a half-written tree.
bool LockForWriting(RecordStore& store) {
  ResetStoreStatus();
  if (!TakeGate(store) || !TakeWriteRegion(store)) {
    SetStoreError(kErrLocked);
    return false;
  }
  if (!NoReadersInside(store)) {
    ReleaseBoth(store);
    SetStoreError(kErrLocked);
    return false;
  }
  return true;
}

// Write region and gate; 10340 when either release fails.
bool ReleaseBoth(RecordStore& store) {
  bool region = ReleaseWriteRegion(store);
  bool gate = ReleaseGate(store);
  ResetStoreStatus();
  if (!region || !gate) {
    SetStoreError(kErrUnlock);
    return false;
  }
  return true;
}

int32_t OwnSetOffset(const RecordStore& store) {
  return static_cast<int32_t>(FlagSetOffset(StationNumber(), store.shared->flag_set_size));
}

bool TakeReadRegion(RecordStore& store) {
  ResetStoreStatus();
  if (!Driver().lock_region(OwnSetOffset(store), State(store).flag_set_size, store.dialog.handle)) {
    SetStoreError(kErrDos);
    return false;
  }
  return true;
}

// Takes the own read region through the gate, so that no reader enters while a writer
// holds the gate: 10140 when the gate or the region is refused.
bool EnterAsReader(RecordStore& store) {
  ResetStoreStatus();
  if (!TakeGate(store)) {
    SetStoreError(kErrDos);
    return false;
  }
  bool taken = TakeReadRegion(store);
  ReleaseGate(store);
  return taken;
}

bool ReleaseReadRegion(RecordStore& store) {
  return Driver().unlock_region(OwnSetOffset(store), State(store).flag_set_size,
                                store.dialog.handle);
}

// --- Change sets.

// What this station changed since it took the write lock.
ChangeSet BuildChangeSet(RecordStore& store) {
  SharedState& state = State(store);
  if (state.publish_all_pending) {
    state.publish_all_pending = false;
    return AllChanged(store);
  }
  ChangeSet set(static_cast<size_t>(state.flag_set_size), 0);
  if (store.modified) SetBit(set, store.key_count + 1);
  for (int k = 0; k <= store.key_count; ++k) {
    const KeyDescriptor& key = store.keys[static_cast<size_t>(k)];
    if (key.header_dirty || key.header_written) SetBit(set, k);
  }
  return set;
}

// Writes the change set into every other station's set and clears this station's, with
// the marker 2000 that makes the dialog valid. The write region is held. A station that
// holds its read region makes the write fail.
void Publish(RecordStore& store, const ChangeSet& changes) {
  ResetStoreStatus();
  const int size = State(store).flag_set_size;
  const int sets = MaxStations() + 1;
  const int batch = std::max(1, 501 / size);
  bool every = true;
  for (int k = 0; k <= store.key_count; ++k) every = every && Bit(changes, k);
  for (int first = 0; first < sets; first += batch) {
    int count = std::min(batch, sets - first);
    std::vector<unsigned char> bytes(static_cast<size_t>(2 + count * size), 0);
    unsigned char* flags = bytes.data() + 2;
    int32_t position = static_cast<int32_t>(FlagSetOffset(first, size));
    if (!every) {
      ReadAt(store.dialog, position, count * size, flags);
      if (!StoreOk) return;
    }
    for (int i = 0; i < count; ++i) {
      int s = first + i;
      if (s == 0) continue;  // set 0 is left as it is
      unsigned char* set = flags + i * size;
      for (int b = 0; b < size; ++b) {
        set[b] = s == StationNumber()
                     ? 0
                     : static_cast<unsigned char>(set[b] | changes[static_cast<size_t>(b)]);
      }
    }
    if (first == 0) {
      PutInt16(bytes.data(), kJournalEndTag);  // the marker, at offset 1
      WriteAt(store.dialog, kDialogMarker, static_cast<int32_t>(bytes.size()), bytes.data());
    } else {
      WriteAt(store.dialog, position, count * size, flags);
    }
    if (!StoreOk) return;
  }
}

// Drops what the other stations changed: the cached pages of every changed key and the
// headers of every changed file are read again.
void ApplyChanges(RecordStore& store, const ChangeSet& changes) {
  ResetStoreStatus();
  SharedState& state = State(store);
  if (!Bit(changes, store.key_count + 1)) return;
  std::vector<unsigned char> zeros(static_cast<size_t>(state.flag_set_size), 0);
  WriteAt(store.dialog, OwnSetOffset(store), state.flag_set_size, zeros.data());
  if (!StoreOk) {
    state.reload_all_pending = true;
    return;
  }
  for (int k = 0; k <= store.key_count; ++k) {
    if (!Bit(changes, k)) continue;
    if (k >= 1) DiscardKeyPages(store, k);
    ReadHeader(store, k);
    if (!StoreOk) {
      state.reload_all_pending = true;
      return;
    }
  }
  for (int k = 0; k <= store.key_count; ++k) {
    KeyDescriptor& key = store.keys[static_cast<size_t>(k)];
    key.cursor_valid = false;
    if (k >= 1) store.index_sections = std::max(store.index_sections, key.allocated);
  }
}

// Reads the marker; true when the dialog is valid. With own_set, also this station's set.
bool ReadDialog(RecordStore& store, ChangeSet* own_set) {
  unsigned char head[3] = {};
  ReadAt(store.dialog, kDialogGate, 3, head);
  if (!StoreOk) return false;
  if (GetInt16(head + kDialogMarker) != kJournalEndTag) return false;
  own_set->assign(static_cast<size_t>(State(store).flag_set_size), 0);
  ReadAt(store.dialog, OwnSetOffset(store), State(store).flag_set_size, own_set->data());
  return StoreOk;
}

// With the gate passed (a writer that is alive holds the gate for the whole of its change),
// a set modified mark on disk in networked use was left by a station that stopped inside
// a change without save mode: its data and index files may not agree. Such a store must
// be rebuilt (10010), which needs it alone: the caller closes it and opens it again, and
// the open waits until no other program has it, then repairs it. Single user, and without
// a network (the files are then held not shared), nobody else can have left the mark.
bool LeftInsideAChange(RecordStore& store) {
  if (!NetworkActive() || SingleUser()) return false;
  SavedStatus status;
  unsigned char mark = 0;
  ReadAt(store.data, kDataModified, 1, &mark);
  bool marked = StoreOk && mark != 0;
  status.Restore();
  return marked;
}

// Brings the store up to what the other stations changed. Unless locked it takes (and
// keeps) the own read region.
void Synchronise(RecordStore& store, bool locked) {
  ResetStoreStatus();
  SharedState& state = State(store);
  if (!locked && !EnterAsReader(store)) return;
  ChangeSet own;
  bool valid = ReadDialog(store, &own);
  if (!locked && (!StoreOk || !valid)) ReleaseReadRegion(store);
  if (!StoreOk && StoreError == kErrDos) return;
  if (StoreOk && valid) {
    if (!locked && LeftInsideAChange(store)) {
      ReleaseReadRegion(store);
      SetStoreError(kErrNotClosedProperly);
      return;
    }
    if (state.reload_all_pending) {
      own = AllChanged(store);
      state.reload_all_pending = false;
    }
    ApplyChanges(store, own);
    return;
  }
  // Not valid: a station stopped inside a change. Roll its journal back and tell every
  // station that everything changed.
  ResetStoreStatus();
  if (!locked && !LockForWriting(store)) return;
  DiscardPages(store);  // the rollback writes the files; no buffer keeps a later page
  RollBackJournal(store);
  if (StoreOk) ApplyChanges(store, AllChanged(store));
  if (StoreOk) {
    if (state.write_locked && store.save_mode) {
      state.publish_all_pending = true;
    } else {
      Publish(store, AllChanged(store));
      if (IsSharingConflict()) SetStoreError(kErrLocked);
    }
  }
  if (!StoreOk) {
    if (!locked) {
      int16_t error = StoreError;
      ReleaseBoth(store);
      SetStoreError(error);
    }
    return;
  }
  if (!locked) {
    if (!ReleaseBoth(store)) return;
    if (!EnterAsReader(store)) return;
    ReadDialog(store, &own);
    if (!StoreOk) ReleaseReadRegion(store);
  }
}

// Steps 2 and 3 of an unlock: write what changed and publish it. The locks stay held. A
// publication refused because another station holds its flag set is a conflict of the
// moment (10330, class 2): the caller unlocks again a little later.
void WriteAndPublish(RecordStore& store) {
  ResetStoreStatus();
  ChangeSet changes;
  if (store.save_mode) {
    if (store.must_rebuild) {
      // A rollback that failed left the journal in the dialog file as the only way back
      // to a sound store. Publishing would write the marker over its first record; left
      // as it is, the dialog stays not valid, and the next station or open that meets it
      // rolls the change back, as after a station stopped inside a change.
      return;
    }
    changes = AllChanged(store);
  } else {
    // What changed is told to the other stations before the files are written: a station
    // stopped while it writes them leaves the modified mark set (the next station repairs
    // the store), and one stopped after the mark is cleared has told everyone already. In
    // the other order, a station stopped between its last write and its publication
    // would leave the others with cached pages of a tree it changed, which they would
    // write back over its changes.
    const bool all_pending = State(store).publish_all_pending;
    changes = BuildChangeSet(store);
    Publish(store, changes);
    if (!StoreOk) {
      State(store).publish_all_pending = all_pending;  // told again at the next unlock
      if (IsSharingConflict()) SetStoreError(kErrLocked);
      return;
    }
    FlushIndex(store, false);
    if (!StoreOk) return;
    // A store marked for a rebuild keeps its mark: its files may not agree. So does a
    // single user's store that stays modified until its next flush: no change sets the
    // mark again before then, and a change that failed or was cut off halfway (a disk
    // that filled up in the middle of the index pages) would leave a store that claims
    // to be sound. No other station reads the mark of a single user's store.
    const uint8_t mark = store.must_rebuild || (SingleUser() && store.modified) ? 1 : 0;
    KeyDescriptor& data = store.DataDescriptor();
    if (data.header_dirty) {
      WriteDataHeader(store, mark);
      if (StoreOk) data.header_dirty = false;
    } else {
      WriteModifiedMark(store, mark);
    }
    return;
  }
  Publish(store, changes);
  if (IsSharingConflict()) SetStoreError(kErrLocked);
}

// Closes what a failed shared open opened; reports error.
void SharedOpenCleanup(RecordStore*& store, int16_t error) {
  ReleaseGate(*store);
  CloseSharedStore(store);
  SetStoreError(error);
}

}  // namespace

void OpenSharedStore(RecordStore*& store, const std::string& name) {
  ResetStoreStatus();
  StoreFileNames names = StoreNames(name);
  StoreFile dialog;
  AssignStoreFile(dialog, names.dialog);
  // Only a dialog file that is not there is made anew: one that could not be seen may
  // hold a journal.
  bool existed = !FileMissing(dialog);
  // A dialog file that cannot be looked at (no permission on its folder) is not in use by
  // anyone: the error stays, so that the caller reports it instead of waiting.
  if (!StoreOk) return;
  bool created = false;
  auto forget_created = [&] {
    if (created) {
      SavedStatus failed;
      DeleteFile(dialog);
      failed.Restore();
    }
  };
  if (!existed) {
    CreateFile(dialog);
    // Made and held by another program in the meantime: in use, not unusable.
    if (IsSharingConflict()) {
      SetStoreError(kErrSharedOpen);
      return;
    }
    if (StoreOk) {
      const unsigned char zero = 0;
      WriteAt(dialog, 0, 1, &zero);
      SavedStatus write;
      CloseFile(dialog);
      if (!write.ok || !StoreOk) {
        // (A full disk, most likely: reported as it is, not as a conflict to wait for.)
        SavedStatus failed;
        DeleteFile(dialog);
        (write.ok ? failed : write).Restore();
        return;
      }
    }
    if (!StoreOk) return;
    created = true;
  }
  OpenFile(dialog, NetworkActive());
  if (!StoreOk) {
    // Another program holding the dialog file (without a network it is opened not shared)
    // is a conflict like a held lock: the caller waits and tries again.
    int16_t error = IsSharingConflict() ? int16_t{kErrSharedOpen} : StoreError;
    forget_created();
    SetStoreError(error);
    return;
  }
  auto close_dialog = [&](int16_t error) {
    if (dialog.IsOpen()) platform::Os().Close(dialog.handle);
    dialog.handle = -1;
    forget_created();
    SetStoreError(error);
  };
  if (!Driver().lock_region(kDialogGate, 1, dialog.handle)) {
    close_dialog(kErrSharedOpen);
    return;
  }
  auto release_gate = [&] { Driver().unlock_region(kDialogGate, 1, dialog.handle); };
  StoreFile data;
  AssignStoreFile(data, names.data);
  // Not found is what lets a caller make the store anew: a data file that could not be
  // seen is an error of the open, never a missing store.
  bool data_missing = FileMissing(data);
  if (data_missing || !StoreOk) {
    int16_t error = data_missing ? int16_t{kErrFileNotFound} : StoreError;
    release_gate();
    close_dialog(error);
    return;
  }
  if (platform::HeapLargestBlock() < kSharedStateBytes) {
    release_gate();
    close_dialog(kErrSharedOpenNoHeap);
    return;
  }
  RecordStore* opened = nullptr;
  OpenStoreFiles(opened, names.data, names.index, NetworkActive());
  if (!StoreOk) {
    // Only another program holding a file is a conflict to wait for; a file that cannot
    // be opened for another reason (no permission, a folder of that name) keeps its error.
    int16_t error = IsSharingConflict() ? int16_t{kErrSharedOpen} : StoreError;
    release_gate();
    close_dialog(error);
    return;
  }
  auto* state = new SharedState;
  state->flag_set_size = static_cast<int16_t>(FlagSetSize(opened->key_count));
  state->write_region_offset =
      static_cast<int32_t>(WriteRegionOffset(MaxStations(), state->flag_set_size));
  opened->dialog = dialog;
  opened->shared = state;
  RecordStore& s = *opened;
  if (created) {
    Publish(s, AllChanged(s));
    bool shareable = StoreOk && Driver().make_shareable(s.dialog) &&
                     Driver().make_shareable(s.data) &&
                     (s.key_count == 0 || Driver().make_shareable(s.index));
    if (!StoreOk || !shareable) {
      int16_t error = StoreOk ? int16_t{kErrMakeShareable} : StoreError;
      SharedOpenCleanup(opened, error);
      DeleteFile(dialog);
      SetStoreError(error);
      return;
    }
    if (!ReleaseGate(s)) {
      ReleaseGate(s);
      CloseSharedStore(opened);
      DeleteFile(dialog);
      SetStoreError(kErrOpenGate);
      return;
    }
    ResetStoreStatus();
    store = opened;
    return;
  }
  unsigned char head[3] = {};
  ReadAt(s.dialog, kDialogGate, 3, head);
  // A file too short for the marker (a committed journal) is a dialog that is not valid.
  bool complete = StoreOk;
  if (!StoreOk && StoreError != kErrShortRead) {
    SharedOpenCleanup(opened, ReleaseGate(s) ? kErrSharedOpen : kErrOpenGate);
    return;
  }
  ResetStoreStatus();
  if (complete && GetInt16(head + kDialogMarker) == kJournalEndTag) {
    if (!ReleaseGate(s)) {
      SharedOpenCleanup(opened, kErrOpenGate);
      return;
    }
    ResetStoreStatus();
    store = opened;
    return;
  }
  // Not valid: a station stopped inside a change. Roll back what its journal holds and
  // tell every station that everything changed.
  if (!TakeWriteRegion(s)) {
    SharedOpenCleanup(opened, kErrSharedOpen);
    return;
  }
  // The roll-back writes the files: not while a reader is inside them (it would read a
  // half rolled-back tree). The open is tried again.
  if (!NoReadersInside(s)) {
    ReleaseWriteRegion(s);
    SharedOpenCleanup(opened, kErrSharedOpen);
    return;
  }
  DiscardPages(s);  // the rollback writes the files; no buffer keeps a later page
  RollBackJournal(s);
  if (StoreOk) Publish(s, AllChanged(s));
  if (!StoreOk) {
    // A publication refused by a station that holds its flag set is a conflict of the
    // moment: the caller tries the open again.
    int16_t error = IsSharingConflict() ? int16_t{kErrSharedOpen} : StoreError;
    ReleaseBoth(s);
    CloseSharedStore(opened);
    SetStoreError(error);
    return;
  }
  if (!ReleaseBoth(s)) {
    SharedOpenCleanup(opened, StoreError);
    return;
  }
  store = opened;
}

void OpenSharedStoreSaved(RecordStore*& store, const std::string& name) {
  OpenSharedStore(store, name);
  if (StoreOk) store->save_mode = true;
}

void MakeSharedStore(RecordStore*& store, const std::string& name, int32_t section_length,
                     int16_t key_count, const KeyTable& keys) {
  // The files are made while the store is held alone: a program that starts meanwhile
  // waits for them instead of finding them half made, and of several programs that found
  // the store missing at once only the first makes it; the others open what it made.
  StoreHold hold;
  if (!hold.Take(name)) return;
  StoreFileNames names = StoreNames(name);
  if (NameExists(names.data) || NameExists(names.saved)) {
    hold.Release();
    SetStoreError(kErrSharedOpen);  // made (or being repaired) by another program: open it
    return;
  }
  RecordStore* made = nullptr;
  MakeStore(made, name, section_length, key_count, keys);
  if (!StoreOk) return;
  CloseStore(made);
  if (!StoreOk) {
    DeleteStoreFiles(name);
    SetStoreError(kErrMakeSharedClose);
    return;
  }
  hold.ClearDialog();
  hold.Release();
  OpenSharedStore(store, name);
}

void CloseSharedStore(RecordStore*& store) {
  ResetStoreStatus();
  if (!IsOpenStore(store)) {
    SetStoreError(kErrCloseNotOpen);
    return;
  }
  RecordStore& s = *store;
  if (s.shared != nullptr) {
    if (s.shared->write_locked) {
      SetStoreError(kErrSharedCloseWriteLocked);
      return;
    }
    if (s.shared->read_locked) {
      UnlockStore(s);
      if (!StoreOk) {
        SetStoreError(kErrSharedCloseReadLock);
        return;
      }
    }
  }
  SharedState* state = s.shared;
  CloseStore(store);
  if (store == nullptr) delete state;  // a drive not ready leaves the store open
}

namespace {
LockCounts lock_counts;
void TakeWriteLock(RecordStore& store);
}  // namespace

const LockCounts& SharedLockCounts() {
  return lock_counts;
}

void LockStore(RecordStore& store) {
  ResetStoreStatus();
  if (store.shared == nullptr || store.shared->write_locked) return;
  TakeWriteLock(store);
  if (StoreOk) {
    ++lock_counts.write_locks;
  } else if (StoreError == kErrLocked) {
    ++lock_counts.refused;
  }
}

namespace {

// The write lock from no lock or from the read lock, with the changes of the others
// applied; in save mode the journal starts empty.
void TakeWriteLock(RecordStore& store) {
  SharedState& state = State(store);
  if (!state.read_locked) {
    if (!LockForWriting(store)) return;
    Synchronise(store, true);
    if (StoreOk && !store.modified && LeftInsideAChange(store))
      SetStoreError(kErrNotClosedProperly);
    if (!StoreOk) {
      int16_t error = StoreError;
      ReleaseBoth(store);
      SetStoreError(error);
      return;
    }
  } else {
    if (!TakeGate(store)) {
      SetStoreError(kErrLocked);
      return;
    }
    if (!ReleaseReadRegion(store)) {
      ReleaseGate(store);
      SetStoreError(kErrUnlock);
      return;
    }
    if (!TakeWriteRegion(store)) {
      SetStoreError(TakeReadRegion(store) ? kErrLocked : kErrUnlock);
      return;
    }
    if (!NoReadersInside(store)) {
      // Back to the read lock before the gate goes, so that no writer comes between.
      bool retaken = ReleaseWriteRegion(store) && TakeReadRegion(store);
      ReleaseGate(store);
      SetStoreError(retaken ? kErrLocked : kErrUnlock);
      return;
    }
    state.read_locked = false;
    // No writer could change the store while this station held its read lock, but what
    // others published before that is applied here too: the writer starts from the
    // store as every other station left it.
    Synchronise(store, true);
    if (!StoreOk) {
      int16_t error = StoreError;
      ReleaseBoth(store);
      SetStoreError(error);
      return;
    }
  }
  ResetStoreStatus();
  if (store.save_mode) {
    CommitJournal(store);  // the journal starts empty
    if (!StoreOk) {
      int16_t error = StoreError;
      ReleaseBoth(store);
      SetStoreError(error);
      return;
    }
  }
  state.write_locked = true;
  for (KeyDescriptor& key : store.keys) key.header_written = false;
}

}  // namespace

void UnlockStore(RecordStore& store) {
  ResetStoreStatus();
  if (store.shared == nullptr) return;
  SharedState& state = State(store);
  if (!state.write_locked) {
    if (state.read_locked) {
      if (!ReleaseReadRegion(store)) {
        SetStoreError(kErrUnlock);
        return;
      }
      state.read_locked = false;
    }
    return;
  }
  WriteAndPublish(store);
  if (!StoreOk) return;
  if (!ReleaseBoth(store)) return;
  state.write_locked = false;
  if (!SingleUser()) store.modified = false;
}

void ReadLockStore(RecordStore& store) {
  ResetStoreStatus();
  if (store.shared == nullptr) return;
  SharedState& state = State(store);
  if (state.read_locked) return;
  if (!state.write_locked) {
    Synchronise(store, false);
    if (StoreOk) {
      state.read_locked = true;
    } else if (StoreError == kErrDos) {
      SetStoreError(kErrReadLockDos);
    }
    return;
  }
  // Downgrade from the write lock.
  WriteAndPublish(store);
  if (!StoreOk) return;
  if (!ReleaseWriteRegion(store)) {
    SetStoreError(kErrUnlock);
    return;
  }
  if (!TakeReadRegion(store)) {
    Driver().lock_region(state.write_region_offset, kWriteRegionLength, store.dialog.handle);
    SetStoreError(kErrReadLockDos);
    return;
  }
  if (!ReleaseGate(store)) {
    SetStoreError(kErrUnlock);
    return;
  }
  state.write_locked = false;
  state.read_locked = true;
  if (!SingleUser()) store.modified = false;
}

bool IsShared(const RecordStore& store) {
  return store.shared != nullptr;
}

bool IsWriteLocked(const RecordStore& store) {
  return store.shared != nullptr && store.shared->write_locked;
}

bool IsReadLocked(const RecordStore& store) {
  return store.shared != nullptr && store.shared->read_locked;
}

void UnlockAllStores() {
  int16_t last_error = 0;
  for (RecordStore* store : std::vector<RecordStore*>(OpenStoreList())) {
    if (store->shared == nullptr) continue;
    UnlockStore(*store);
    if (!StoreOk) last_error = StoreError;
  }
  ResetStoreStatus();
  if (last_error != 0) SetStoreError(last_error);
}

void LockAllStores() {
  ResetStoreStatus();
  for (RecordStore* store : std::vector<RecordStore*>(OpenStoreList())) {
    if (store->shared == nullptr) continue;
    LockStore(*store);
    if (!StoreOk) {
      int16_t error = StoreError;
      UnlockAllStores();
      SetStoreError(error);
      // Stations with higher numbers back off longer.
      platform::Os().Delay(static_cast<uint32_t>(std::max<int16_t>(StationNumber(), 0)));
      return;
    }
  }
}

namespace {

// Runs a read under a temporary read lock when the station holds no lock.
template <typename Read>
void UnderReadLock(RecordStore& store, int16_t error_number, Read read) {
  ResetStoreStatus();
  bool temporary =
      store.shared != nullptr && !store.shared->write_locked && !store.shared->read_locked;
  if (temporary) {
    Synchronise(store, false);
    if (!StoreOk) {
      if (StoreError == kErrDos) SetStoreError(error_number);
      return;
    }
  }
  read();
  if (!StoreOk && StoreError == kErrDos) SetStoreError(error_number);
  if (temporary) {
    SavedStatus result;
    if (!ReleaseReadRegion(store)) {
      SetStoreError(kErrTemporaryReadLock);
      return;
    }
    result.Restore();
  }
}

// Runs a change only while write-locked.
template <typename Change>
void WhileWriteLocked(RecordStore& store, int16_t refused, int16_t error_number, Change change) {
  ResetStoreStatus();
  if (!IsWriteLocked(store)) {
    SetStoreError(refused);
    return;
  }
  change();
  if (!StoreOk && StoreError == kErrDos) SetStoreError(error_number);
}

}  // namespace

void SharedGetRecord(RecordStore& store, int32_t record_number, void* record) {
  UnderReadLock(store, kErrSharedRead, [&] { GetRecord(store, record_number, record); });
}

int32_t SharedUsedKeys(RecordStore& store, int key_number) {
  int32_t count = 0;
  UnderReadLock(store, kErrSharedUsedKeys, [&] { count = UsedKeys(store, key_number); });
  return count;
}

void SharedNextKey(RecordStore& store, int key_number, DataReference& reference, std::string& key) {
  UnderReadLock(store, kErrSharedNextKey, [&] { NextKey(store, key_number, reference, key); });
}

void SharedAddRecord(RecordStore& store, int32_t* record_number, const void* record) {
  WhileWriteLocked(store, kErrAddRecordNotLocked, kErrSharedAddRecord,
                   [&] { AddRecord(store, record_number, record); });
}

void SharedDeleteRecord(RecordStore& store, int32_t record_number) {
  WhileWriteLocked(store, kErrDeleteRecordNotLocked, kErrSharedDeleteRecord,
                   [&] { DeleteRecord(store, record_number); });
}

void SharedAddKey(RecordStore& store, int key_number, DataReference reference,
                  const std::string& key) {
  WhileWriteLocked(store, kErrAddKeyNotLocked, kErrSharedAddKey,
                   [&] { AddKey(store, key_number, reference, key); });
}

}  // namespace dorvik
