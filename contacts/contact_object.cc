#include "contacts/contact_object.h"

#include <algorithm>
#include <cstring>

#include "contacts/contact_database.h"
#include "contacts/contact_keys.h"
#include "contacts/key_constants.h"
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
#include "platform/stop_signals.h"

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
  if (is_open) return;
  if (!ContactNameUsable(file_name)) return;
  int failed_repairs = 0;
  int busy_attempts = 0;
  while (true) {
    if (failed_repairs >= kMaxFailedRepairs) return;
    if (!IsOpenStore(store) && NameExists(StoreNames(file_name).saved)) {
      // A repair that was interrupted left the records in the saved data file: the
      // rebuild takes it over before anything opens or makes the database.
      Repair(true);
      failed_repairs = last_ok ? 0 : failed_repairs + 1;
      continue;
    }
    if (!IsOpenStore(store)) {
      if (plain_open) {
        OpenSharedStore(store, file_name);
      } else {
        OpenSharedStoreSaved(store, file_name);
      }
    }
    CopyStatus();
    if (last_ok) {
      is_open = true;
      break;
    }
    is_open = false;
    if (StoreErrorClass() == 2) {
      // Another program holds the database: it is not damaged. Wait and try again.
      if (busy_attempts == 0) {
        hooks.message("Database is in use by another program; waiting...", false);
      }
      if (++busy_attempts > kBusyOpenAttempts) return;
      platform::StopIfSignalled();  // no change is in flight: a stop signal ends the wait
      platform::Os().Delay(500);
      continue;
    }
    busy_attempts = 0;
    const int16_t error = last_error;
    if (error == kErrNotClosedProperly) {
      Repair(true);
      failed_repairs = last_ok ? 0 : failed_repairs + 1;
    } else if (error == kErrTooManyOpenFiles) {
      hooks.abort(hooks.abort_code);
      return;
    } else if (error == kErrFileNotFound) {
      if (!MakeDatabase()) return;
      CloseSharedStore(store);
      hooks.message("Created database " + file_name, false);
    } else {
      if (!hooks.ask("Data error " + std::to_string(error) + ". Attempt rebuild?", 'Y')) return;
      Repair(false);
      failed_repairs = last_ok ? 0 : failed_repairs + 1;
    }
  }
  for (int k = 1; k <= KeyCount(); ++k) EnableKeyResume(*store, k);
  ReadNext();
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
  const bool was_locked = IsWriteLocked(*store);
  // The write lock is taken with the retry rule: while another station holds the store
  // the lock is refused for a moment (class 2), and an add tried without it would fail
  // for good (10376) and end the merge of the database.
  if (!was_locked && !WithRetry([&] { LockStore(*store); })) return false;
  std::span<const uint8_t> stored = source.Record().Stored();
  if (stored.empty()) stored = source.Record().bytes();  // a tail past the buffer: all of it
  // In save mode the record and all its keys are one transaction: the contact is in the
  // master whole or not at all, whenever the program stops.
  BeginSavedTransaction(*store);
  if (!WithRetry([&] {
        AddVarRecord(*store, &current_ref, stored.data(), static_cast<uint16_t>(stored.size()));
        CopyStatus();
      })) {
    AbandonSavedTransaction(*store);
    return false;
  }
  if (last_ok) {
    std::memcpy(record_.bytes().data(), source.Record().bytes().data(), record_.buffer_size());
  }
  for (int k = 1; k <= KeyCount() && last_ok; ++k) {
    const std::string key = KeyText(k);
    if (!WithRetry([&] {
          SharedAddKey(*store, k, current_ref, key);
          CopyStatus();
        })) {
      AbandonSavedTransaction(*store);
      return false;
    }
  }
  if (last_ok) {
    CommitSavedTransaction(*store);
    CopyStatus();
  } else {
    AbandonSavedTransaction(*store);
  }
  if (!was_locked) UnlockStore(*store);
  const bool result = last_ok;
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
