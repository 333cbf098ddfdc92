// The contact database in its procedural form (the converter's): one store, opened for
// shared use, made when its files are missing, repaired when the engine reports damage,
// filled with contacts and their keys; operations that met another station's lock are
// tried again. The layer never prints: what it has to say or ask goes through the
// callbacks it is given. It also owns what every program needs once: the page pool and
// the section buffer, made at start-up and released at exit.
#pragma once

#include <cstdint>
#include <string>

#include "contacts/callbacks.h"
#include "contacts/contact_record.h"
#include "engine/state/record_store.h"
#include "engine/store/store.h"

namespace dorvik {

// Section length of a contact database.
inline constexpr int32_t kContactSectionLength = 384;

// How many repairs in a row may fail before an open gives up (how long it waits for a
// database another program holds is in open_loop.h); how often one locking of the store
// closes and opens it again to repair it (a station stopped inside a change); how often
// the exit tries an unlock whose publication another station refuses, and the pause.
inline constexpr int kMaxFailedRepairs = 3;
inline constexpr int kMostReopens = 5;
inline constexpr int kExitUnlockTries = 100;
inline constexpr uint32_t kExitUnlockPause = 100;

// The one store of the layer; nullptr while closed.
extern RecordStore* ContactStore;
// True when the page pool or the section buffer could not be made at start-up.
extern bool PagePoolUnusable;

// The callbacks an open is given.
struct ContactCallbacks {
  ConfirmHook confirm;
  MessageHook message;
  RebuildProgressProc rebuild_progress;
  HaltProc halt;
};

// Opens (making or repairing as needed) the contact database name, for shared use, in
// save mode when asked. name may be changed (a made database gets its absolute name).
bool OpenContactDatabase(std::string& name, bool save_mode, const ContactCallbacks& callbacks);
// Write-locks the store (LockAllStores) for a run, trying again while another program
// holds it (the wait hook paces and bounds the tries). A store that a station left inside
// a change is closed and opened again, which repairs it. False when it is not locked.
bool LockContactDatabase(std::string& name, bool save_mode, const ContactCallbacks& callbacks,
                         AttemptHook wait);
// Makes a new empty contact database under name with the extension DAT, made absolute.
bool MakeContactDatabase(std::string& name);
// A rebuild (full) or a reorganise of the database, with the key table of the constant
// block, ContactKey as the key builder and ContactRecordProblem as the record check.
// What it did, or why it failed, is in LastRepair (engine/repair/repair_files.h).
bool RepairContactDatabase(const std::string& name, RebuildProgressProc progress, bool full);
// The contact layer's record check for repairs: a stored contact is at least its fixed
// part long and exactly as long as its tail length says. Empty when sound.
std::string ContactRecordProblem(const uint8_t* record, uint16_t length);
// Adds the record (377 + TailLength bytes) and then keys 1 to KeyCount; returns 0 or the
// error number of the step that failed. Busy failures are tried again after wait.
int16_t AddContact(const ContactRecord& record, DataReference* reference, AttemptHook wait);
int16_t AddContactKey(const std::string& key, DataReference reference, int16_t key_number,
                      AttemptHook wait);
bool CloseContactDatabase();

// The key table of the constant block: keys 1 to KeyCount with their lengths, every one
// allowing duplicates (a contact database has no key without them).
KeyTable ContactKeyTable();
// ContactKey in the engine's key-builder form.
std::string ContactKeyBuilder(const uint8_t* record, int16_t key_number);
// The name made absolute: a name starting with "/" (or "\") stays; "X:\..." stays;
// "X:rest" and a relative name get the current directory in front. Never cut.
std::string AbsoluteName(const std::string& name);
// Whether a contact database name can be used: its last path component (after the last
// "/", "\" or ":") is not empty once its extension is removed.
bool ContactNameUsable(const std::string& name);

// Start-up (after the engine's) and exit of the layer: the page pool sized from the free
// heap, the 384-byte section buffer, and an exit procedure that closes the store, leaves
// the network and releases both.
void ContactLayerStartup();
void ContactLayerShutdown();

}  // namespace dorvik
