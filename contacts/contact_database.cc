#include "contacts/contact_database.h"

#include <algorithm>
#include <vector>

#include "contacts/contact_keys.h"
#include "contacts/key_constants.h"
#include "contacts/open_loop.h"
#include "contacts/pool_setting.h"
#include "contacts/retry.h"
#include "engine/base/status.h"
#include "engine/data/data_file.h"
#include "engine/files/files.h"
#include "engine/keys/keys.h"
#include "engine/pager/page_pool.h"
#include "engine/records/section_buffer.h"
#include "engine/records/var_records.h"
#include "engine/repair/rebuild.h"
#include "engine/repair/reorganise.h"
#include "engine/shared/network.h"
#include "engine/shared/shared_store.h"
#include "platform/exit_chain.h"
#include "platform/heap.h"
#include "platform/platform.h"

namespace dorvik {

RecordStore* ContactStore = nullptr;
bool PagePoolUnusable = false;

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\' || c == ':';
}

// The name with extension "DAT": one of the suite's own extensions of the last path
// component is replaced, or ".DAT" appended (any other dot is part of the name); an empty
// name stays empty.
std::string WithDataExtension(const std::string& name) {
  if (name.empty()) return name;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (IsSeparator(name[i])) start = i + 1;
  }
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot < start) return name + ".DAT";
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!extension.empty() && !IsSuiteExtension(extension)) return name + ".DAT";
  return name.substr(0, dot + 1) + "DAT";
}

}  // namespace

KeyTable ContactKeyTable() {
  KeyTable keys{};
  for (int k = 1; k <= KeyCount() && k <= kMaxKeys; ++k) {
    keys[static_cast<size_t>(k - 1)] = KeySpec{KeyLength(k), 1};
  }
  return keys;
}

std::string ContactKeyBuilder(const uint8_t* record, int16_t key_number) {
  // Every key field lies in the record's fixed part.
  return ContactKey(std::span<const uint8_t>(record, kContactFixedSize), key_number);
}

std::string AbsoluteName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return name;
  if (name.size() >= 2 && name[1] == ':') {
    if (name.size() >= 3 && (name[2] == '\\' || name[2] == '/')) return name;
    // One file system: the drive letter names no other current directory.
    std::string directory = platform::Os().CurrentDirectory();
    if (directory.empty() || directory.back() != '/') directory += '/';
    return directory + name.substr(2);
  }
  std::string directory = platform::Os().CurrentDirectory();
  if (directory.empty() || directory.back() != '/') directory += '/';
  return directory + name;
}

bool ContactNameUsable(const std::string& name) {
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (IsSeparator(name[i])) start = i + 1;
  }
  return start < name.size() && name[start] != '.';
}

bool MakeContactDatabase(std::string& name) {
  name = AbsoluteName(WithDataExtension(name));
  MakeSharedStore(ContactStore, name, kContactSectionLength, KeyCount(), ContactKeyTable());
  return StoreOk;
}

std::string ContactRecordProblem(const uint8_t* record, uint16_t length) {
  if (length < kContactFixedSize) {
    return std::to_string(length) + " bytes, shorter than a contact record";
  }
  ContactRecord contact(length);
  std::copy(record, record + length, contact.bytes().begin());
  if (contact.StoredLength() != length) {
    return std::to_string(length) + " bytes stored, its tail length says " +
           std::to_string(contact.StoredLength());
  }
  return {};
}

bool RepairContactDatabase(const std::string& name, RebuildProgressProc progress, bool full) {
  KeyTable keys = ContactKeyTable();
  RebuildProgress = progress;
  RepairRecordCheck = ContactRecordProblem;
  if (full) {
    RebuildStore(name, kContactSectionLength, KeyCount(), keys, ContactKeyBuilder);
  } else {
    ReorganiseStore(name, kContactSectionLength, KeyCount(), keys, ContactKeyBuilder);
  }
  return StoreOk;
}

bool OpenContactDatabase(std::string& name, bool save_mode, const ContactCallbacks& callbacks) {
  if (!StoreOk) return false;
  if (PagePoolUnusable) callbacks.halt(2);
  if (!ContactNameUsable(name)) return false;
  const std::string given = name;
  OpenLoopSteps steps;
  steps.is_open = [] { return IsOpenStore(ContactStore); };
  steps.open = [&] {
    if (save_mode) {
      OpenSharedStoreSaved(ContactStore, given);
    } else {
      OpenSharedStore(ContactStore, given);
    }
  };
  steps.make = [&] { return MakeContactDatabase(name); };
  steps.close = [] { CloseSharedStore(ContactStore); };
  steps.repair = [&](bool full) {
    return RepairContactDatabase(given, callbacks.rebuild_progress, full);
  };
  steps.ask = [&](int16_t error) {
    return callbacks.confirm(
        "Encountered database error: " + std::to_string(error) + ".  Attempt rebuild?", 'Y');
  };
  steps.too_many_files = [&] { callbacks.halt(6); };
  steps.created = [&] { callbacks.message("Created database " + name, false); };
  steps.message = callbacks.message;
  if (!RunOpenLoop(given, steps)) return false;
  for (int k = 1; k <= KeyCount(); ++k) EnableKeyResume(*ContactStore, k);
  ResetStoreStatus();
  return true;
}

namespace {
int16_t AddWholeContact(std::span<const uint8_t> stored, const ContactRecord& record,
                        const std::vector<std::string>& keys, DataReference* reference,
                        AttemptHook wait);
}  // namespace
bool LockContactDatabase(std::string& name, bool save_mode, const ContactCallbacks& callbacks,
                         AttemptHook wait) {
  int reopened = 0;
  while (true) {
    LockAllStores();
    if (StoreOk) return true;
    if (StoreError == kErrNotClosedProperly && reopened++ < kMostReopens) {
      // A station stopped inside a change: the store is closed and opened again, which
      // waits until this program can repair it alone.
      CloseSharedStore(ContactStore);
      if (!OpenContactDatabase(name, save_mode, callbacks)) return false;
      continue;
    }
    if (wait() || !IsRetryable()) return false;
  }
}

int16_t AddContact(const ContactRecord& record, DataReference* reference, AttemptHook wait) {
  std::vector<std::string> keys;
  for (int k = 1; k <= KeyCount(); ++k) keys.push_back(ContactKey(record, k));
  std::span<const uint8_t> stored = record.Stored();
  // In save mode the record and all its keys are one transaction: a contact is in the
  // database whole or not at all, whenever the program stops.
  BeginSavedTransaction(*ContactStore);
  int16_t result = AddWholeContact(stored, record, keys, reference, wait);
  if (result == 0) {
    CommitSavedTransaction(*ContactStore);
    if (!StoreOk) result = StoreError;
  } else {
    AbandonSavedTransaction(*ContactStore);
  }
  return result;
}

namespace {

int16_t AddWholeContact(std::span<const uint8_t> stored, const ContactRecord& record,
                        const std::vector<std::string>& keys, DataReference* reference,
                        AttemptHook wait) {
  do {
    // A record whose tail does not fit its buffer is stored as its fixed part and tail
    // as far as the buffer holds them; nothing outside the buffer is read.
    const uint8_t* data = stored.empty() ? record.bytes().data() : stored.data();
    size_t length = stored.empty() ? record.buffer_size() : stored.size();
    AddVarRecord(*ContactStore, reference, data, static_cast<uint16_t>(length));
    // A wait that gives up reports the failure it gave up on, never a success.
    if (wait()) return StoreOk ? int16_t{0} : StoreError;
  } while (IsRetryable());
  int16_t result = StoreError;
  for (int k = 1; k <= KeyCount() && result == 0; ++k) {
    result =
        AddContactKey(keys[static_cast<size_t>(k - 1)], *reference, static_cast<int16_t>(k), wait);
  }
  return result;
}

}  // namespace

int16_t AddContactKey(const std::string& key, DataReference reference, int16_t key_number,
                      AttemptHook wait) {
  do {
    SharedAddKey(*ContactStore, key_number, reference, key);
    if (wait()) return StoreOk ? int16_t{0} : StoreError;
  } while (IsRetryable());
  return StoreError;
}

bool CloseContactDatabase() {
  CloseSharedStore(ContactStore);
  return StoreOk;
}

void ContactLayerStartup() {
  platform::RegisterExitProcedure(ContactLayerShutdown);
  ApplyPoolSetting();
  int64_t multiplier = platform::HeapFree() / 153600 + 1;
  int64_t reserve = platform::HeapFree() - int64_t{MinPagePoolMemory()} * multiplier;
  CreatePagePool(static_cast<int32_t>(std::clamp<int64_t>(reserve, INT32_MIN, INT32_MAX)));
  PagePoolUnusable = !(StoreOk && AllocSectionBuffer(kContactSectionLength));
}

void ContactLayerShutdown() {
  platform::UnregisterExitProcedure(ContactLayerShutdown);
  if (IsOpenStore(ContactStore)) {
    // A contact half added when the program ends is taken back, before the unlock below
    // could write its pages.
    AbandonSavedTransaction(*ContactStore);
    // A program that ends while it holds the write lock (a failure in its main loop, a
    // fatal source error) must not leave its changes in the pool: the unlock writes them.
    // A publication another station refuses for a moment is tried again, for a while.
    for (int tries = 0; IsWriteLocked(*ContactStore) && tries < kExitUnlockTries; ++tries) {
      UnlockStore(*ContactStore);
      if (!StoreOk && IsRetryable()) platform::Os().Delay(kExitUnlockPause);
      if (!StoreOk && !IsRetryable()) break;
    }
    CloseSharedStore(ContactStore);
  }
  LeaveNetwork();
  FreeSectionBuffer();
  ReleasePagePool();
}

}  // namespace dorvik
