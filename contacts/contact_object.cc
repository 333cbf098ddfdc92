#include "contacts/contact_object.h"

#include <algorithm>
#include <cstring>

#include "contacts/contact_database.h"
#include "contacts/contact_keys.h"
#include "contacts/key_constants.h"
#include "contacts/open_loop.h"
#include "contacts/retry.h"
#include "engine/base/status.h"
#include "engine/data/data_file.h"
#include "engine/files/files.h"
#include "engine/keys/keys.h"
#include "engine/records/var_records.h"
#include "engine/repair/rebuild.h"
#include "engine/repair/reorganise.h"
#include "engine/shared/shared_store.h"
#include "engine/store/store.h"
#include "platform/platform.h"

namespace dorvik {

ContactRecordBuffer::ContactRecordBuffer() : record_(kMergerRecordSize) {
  ResetContactRecord(record_);
}

ContactTable::ContactTable(const ContactHooks& given) : hooks(given) {}

bool ContactTable::IsBusy() {
  return IsRetryable();
}

void ContactTable::CopyStatus() {
  last_ok = StoreOk;
  last_error = StoreError;
}

bool ContactTable::ReadNext() {
  record_read = false;
  if (!is_open) return false;
  auto next = [&] {
    return WithRetry([&] {
      SharedNextKey(*store, read_key_number, current_ref, current_key_text);
      CopyStatus();
    });
  };
  if (!next()) return false;
  if (!last_ok && last_error == kErrNoFurtherKey) {
    // After the last entry the key starts again with its first.
    if (!next()) return false;
  }
  if (!last_ok) return false;
  // The buffer holds 3017 bytes: a longer stored record is read only that far.
  if (!WithRetry([&] {
        GetVarRecordPart(*store, current_ref, record_.bytes().data(),
                         static_cast<uint16_t>(record_.buffer_size()), &current_length);
        CopyStatus();
      })) {
    return false;
  }
  record_read = last_ok;
  return last_ok;
}

void ContactTable::Flush() {
  if (!is_open) return;
  FlushStore(*store);
  CopyStatus();
}

int32_t ContactTable::RecordCount() {
  if (!is_open) return -1;
  int32_t count = 0;
  if (!WithRetry([&] { count = SharedUsedKeys(*store, 1); })) return -1;
  return StoreOk ? count : -1;
}

std::string ContactTable::KeyText(int key_number) const {
  return ContactKey(record_, key_number).substr(0, kMaxKeyLength);
}

std::unique_ptr<ContactDatabase> ContactDatabase::Open(const std::string& name, bool plain_open,
                                                       const ContactHooks& hooks) {
  if (PagePoolUnusable) return nullptr;
  std::unique_ptr<ContactDatabase> database(new ContactDatabase(name, plain_open, hooks));
  database->OpenLoop();
  if (!database->is_open) return nullptr;
  return database;
}

ContactDatabase::ContactDatabase(const std::string& name, bool plain, const ContactHooks& given)
    : ContactTable(given), file_name(name), plain_open(plain) {}

ContactDatabase::~ContactDatabase() {
  Close();
}

void ContactDatabase::OpenLoop() {
  if (!OpenStore()) return;
  ReadNext();
}

bool ContactDatabase::OpenStore() {
  if (is_open) return true;
  if (!ContactNameUsable(file_name)) return false;
  const std::string given = file_name;
  OpenLoopSteps steps;
  steps.is_open = [&] { return IsOpenStore(store); };
  steps.open = [&] {
    if (plain_open) {
      OpenSharedStore(store, given);
    } else {
      OpenSharedStoreSaved(store, given);
    }
    CopyStatus();
  };
  steps.make = [&] { return MakeDatabase(); };
  steps.close = [&] { CloseSharedStore(store); };
  steps.repair = [&](bool full) {
    Repair(full);
    return last_ok;
  };
  steps.ask = [&](int16_t error) {
    return hooks.ask("Data error " + std::to_string(error) + ". Attempt rebuild?", 'Y');
  };
  steps.too_many_files = [&] { hooks.abort(hooks.abort_code); };
  steps.created = [&] { hooks.message("Created database " + file_name, false); };
  steps.message = hooks.message;
  is_open = RunOpenLoop(given, steps);
  CopyStatus();
  if (!is_open) return false;
  for (int k = 1; k <= KeyCount(); ++k) EnableKeyResume(*store, k);
  ResetStoreStatus();
  return true;
}

bool ContactDatabase::Reopen() {
  if (reopens_ >= kMostReopens) return false;
  ++reopens_;
  CloseSharedStore(store);
  is_open = false;
  if (!OpenStore()) return false;
  // Reading goes on after the record read last, as before the store was closed.
  if (record_read || !current_key_text.empty()) {
    DataReference reference = current_ref;
    FindKeyPosition(*store, read_key_number, reference, current_key_text);
  }
  ResetStoreStatus();
  return true;
}

bool ContactDatabase::MakeDatabase() {
  file_name = AbsoluteName(ForceExtension(file_name, kDataExtension));
  MakeSharedStore(store, file_name, kContactSectionLength, KeyCount(), ContactKeyTable());
  CopyStatus();
  return last_ok;
}

void ContactDatabase::Repair(bool full) {
  RepairContactDatabase(file_name, hooks.rebuild, full);
  CopyStatus();
}

void ContactDatabase::Close() {
  if (!is_open) return;
  CloseSharedStore(store);
  CopyStatus();
  is_open = !last_ok;
}

bool ContactDatabase::AddFrom(const ContactTable& source) {
  // A store that could not be opened again (after another program's repair, or a repair
  // of its own that failed) takes no contact; the status of that open stays.
  if (!is_open) {
    last_ok = false;
    return false;
  }
  const bool was_locked = IsWriteLocked(*store);
  // The write lock is taken with the retry rule: while another station holds the store
  // the lock is refused for a moment (class 2), and an add tried without it would fail
  // for good (10376) and end the merge of the database.
  if (!was_locked && !WithRetry([&] {
        LockStore(*store);
        CopyStatus();
      }))
    return false;
  std::span<const uint8_t> stored = source.Record().Stored();
  if (stored.empty()) stored = source.Record().bytes();  // a tail past the buffer: all of it
  // In save mode the record and all its keys are one transaction: the contact is in the
  // master whole or not at all, whenever the program stops.
  BeginSavedTransaction(*store);
  if (!WithRetry([&] {
        AddVarRecord(*store, &current_ref, stored.data(), static_cast<uint16_t>(stored.size()));
        CopyStatus();
      })) {
    if (is_open) AbandonSavedTransaction(*store);  // (a store not opened again is closed)
    return false;
  }
  const bool record_added = last_ok;
  if (last_ok) {
    std::memcpy(record_.bytes().data(), source.Record().bytes().data(), record_.buffer_size());
  }
  // Without save mode nothing takes back a record whose keys were not all added: the
  // master must not be closed as sound with a contact that some keys do not find. Its
  // close leaves the modified mark set, and the next open rebuilds every key.
  auto abandon = [&] {
    if (!is_open) return;
    AbandonSavedTransaction(*store);
    if (record_added && !store->save_mode) MarkForRebuild(*store);
  };
  for (int k = 1; k <= KeyCount() && last_ok; ++k) {
    const std::string key = KeyText(k);
    if (!WithRetry([&] {
          SharedAddKey(*store, k, current_ref, key);
          CopyStatus();
        })) {
      abandon();
      return false;
    }
  }
  if (last_ok) {
    CommitSavedTransaction(*store);
    CopyStatus();
  } else {
    abandon();
  }
  const bool result = last_ok;
  const int16_t result_error = last_error;
  // A publication that another station refuses for a moment is tried again.
  if (!was_locked && !WithRetry([&] {
        UnlockStore(*store);
        CopyStatus();
      }))
    return false;
  // The unlock's success does not hide why the add failed.
  last_ok = result;
  if (!result) last_error = result_error;
  if (flush_after_add) {
    const bool ok = last_ok;
    const int16_t error = last_error;
    Flush();
    last_ok = ok;
    last_error = error;
  }
  return result;
}

}  // namespace dorvik
