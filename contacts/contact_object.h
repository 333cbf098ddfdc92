// The contact database in its object form (the merger's): an instance stands for one open
// contact database and carries one contact record in memory. It opens (making or
// repairing as needed) in its construction, reads its records in key order, adds the
// current record of another instance with all its keys, counts, flushes and closes.
// Every engine attempt is followed by the attempt hook and repeated while it met another
// station's lock. The instance prints nothing itself: it speaks through its hooks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "contacts/callbacks.h"
#include "contacts/contact_record.h"
#include "engine/base/status.h"
#include "engine/state/record_store.h"

namespace dorvik {

// The hooks every instance is given.
struct ContactHooks {
  ConfirmHook ask;              // yes/no question; true = yes
  HaltProc abort;               // ends the program with a reason code
  uint8_t abort_code;           // handed to abort when an open meets too many open files
  AttemptHook attempt;          // after every engine attempt; true gives the operation up
  MessageHook message;          // a message line
  RebuildProgressProc rebuild;  // progress of a repair
};

// One contact record of the merger's size (3017 bytes), reset to its defaults.
class ContactRecordBuffer {
 public:
  ContactRecordBuffer();
  virtual ~ContactRecordBuffer() = default;
  ContactRecordBuffer(const ContactRecordBuffer&) = delete;
  ContactRecordBuffer& operator=(const ContactRecordBuffer&) = delete;

  ContactRecord& Record() { return record_; }
  const ContactRecord& Record() const { return record_; }

 protected:
  ContactRecord record_;
};

class ContactTable : public ContactRecordBuffer {
 public:
  explicit ContactTable(const ContactHooks& hooks);

  // The next record in the order of key ReadKeyNumber (after the last, the first again).
  bool ReadNext();
  void Flush();
  // Entries of key 1; -1 when not open or when the attempt hook gave up.
  int32_t RecordCount();
  // ContactKey of the instance's record, cut to 30.
  std::string KeyText(int key_number) const;
  void CopyStatus();

  RecordStore* store = nullptr;
  bool is_open = false;
  bool flush_after_add = true;
  DataReference current_ref = 0;
  int16_t read_key_number = 1;
  std::string current_key_text;
  uint16_t current_length = 0;
  // The record buffer holds a record read from the store by the last ReadNext (false
  // after a read that failed: the buffer then holds what was there before).
  bool record_read = false;
  ContactHooks hooks;
  bool last_ok = true;
  int16_t last_error = 0;

 protected:
  // Runs attempt, then the attempt hook, again while the failure is a busy one. False
  // when the hook gave the operation up.
  // A store that a station left inside a change (10010 from a lock) is closed and opened
  // again, which repairs it, and the attempt is made once more.
  template <typename Attempt>
  bool WithRetry(Attempt attempt) {
    while (true) {
      attempt();
      if (hooks.attempt()) return false;
      if (!StoreOk && StoreError == kErrNotClosedProperly) {
        if (!Reopen()) return false;
        continue;
      }
      if (!IsBusy()) return true;
    }
  }
  static bool IsBusy();
  // Closes the store and opens it again; false when it did not open (the default: a table
  // that is not a database cannot).
  virtual bool Reopen() { return false; }
};

class ContactDatabase : public ContactTable {
 public:
  // Opens the database name (plain: shared without save mode; otherwise in save mode);
  // nullptr when it does not open (no object is left then).
  static std::unique_ptr<ContactDatabase> Open(const std::string& name, bool plain_open,
                                               const ContactHooks& hooks);
  ~ContactDatabase() override;

  void Close();
  // Adds the source's current record with all its keys, under the write lock.
  bool AddFrom(const ContactTable& source);

  std::string file_name;
  bool plain_open = true;

 private:
  ContactDatabase(const std::string& name, bool plain, const ContactHooks& hooks);
  // The open loop, then the first record read.
  void OpenLoop();
  // The open loop alone; true when the store is open.
  bool OpenStore();
  bool Reopen() override;
  int reopens_ = 0;
  bool MakeDatabase();
  void Repair(bool full);
};

}  // namespace dorvik
