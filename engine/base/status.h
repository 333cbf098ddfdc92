// The engine's status protocol: every engine operation reports its outcome in StoreOk
// and StoreError instead of a return code. An operation starts with ResetStoreStatus,
// stops at its first failing step and leaves that step's number; callers test StoreOk
// after each call and decide on retries with StoreErrorClass (class 2 means retry).
#pragma once

#include <cstdint>

namespace dorvik {

// --- Engine-wide status registers (one instance per program, defined with the rest of
// the engine's state in engine_state.cc).
extern bool StoreOk;
extern int16_t StoreError;
extern uint16_t LastDosError;    // meaningful while StoreError is 10140
extern uint8_t LastDosFunction;  // the DOS function (AH) of that call
extern uint8_t DriveNotReadyFlag;
extern uint8_t NetCriticalFlag;
// Set when a store's file could not grow because it reached 2 GiB, the largest size its
// signed 32-bit positions allow: the short write (10075) then says that, not a full disk.
extern bool FileLimitReached;
// The failure that made the last save-mode operation roll back, kept while its own number
// (10001..10004) is reported: a message can then say why the change failed.
extern int16_t RolledBackError;
extern uint16_t RolledBackDosError;

// --- Engine settings: initialised data, which a build may change.
struct EngineSettings {
  uint8_t fill_byte;             // fill of new data and index sections
  int16_t lock_retry_count;      // shared access
  int32_t lock_retry_delay;      // empty loop iterations between lock retries
  uint8_t network_kind;          // 0 = none, 1..7 = a lock driver
  uint16_t shareable_attribute;  // makes a file shareable on network kind 1
  bool initial_key_resume;       // key-resume flag of every key at make and open
  bool commit_on_dirty;          // force the data file to disk at the first change
};
extern const EngineSettings kEngineSettings;

// --- Error numbers.
enum StoreErrorNumber : int16_t {
  kErrCreatePathNotFound = 9900,  // also rename: not the same drive
  kErrTooManyOpenFiles = 9901,
  kErrFileNotFound = 9903,
  kErrInvalidHandle = 9904,
  kErrFileSize = 9907,
  kErrAccessDenied = 9908,
  kErrPagePool = 10000,
  kErrSaveAddRecord = 10001,
  kErrSaveDeleteRecord = 10002,
  kErrSaveAddKey = 10003,
  kErrSaveDeleteKey = 10004,
  kErrNotClosedProperly = 10010,
  kErrStoreAlreadyOpen = 10011,
  kErrSectionTooShort = 10020,
  kErrOpenNoHeapKeys = 10030,
  kErrMakeNoHeapKeys = 10040,
  kErrKeyCount = 10050,
  kErrKeyLength = 10055,
  kErrHeaderKeyCount = 10060,
  kErrShortRead = 10070,
  kErrShortWrite = 10075,
  kErrCloseNotOpen = 10080,
  kErrMakeNoHeap = 10090,
  kErrOpenNoHeap = 10100,
  kErrDriveNotReady = 10110,
  kErrSlotLength = 10120,
  kErrKeyTooLong = 10125,
  kErrPutRecordZero = 10130,
  kErrDeleteRecordZero = 10135,
  kErrDos = 10140,
  kErrDuplicateHandle = 10150,
  kErrCloseFailed = 10160,
  kErrUsedKeysKeyNumber = 10167,
  kErrNextKeyNumber = 10172,
  kErrAddKeyNumber = 10178,
  kErrDeleteKeyNumber = 10179,
  kErrJournalReplay = 10180,
  // The data or index file holds an impossible value: an item count outside 0..62, a
  // page or chain reference outside the pages of its key, a key longer than its key
  // length, a tree that loops. The store must be rebuilt.
  kErrDamagedStore = 10190,
  kErrNoSuchEntry = 10220,
  kErrEntryExists = 10230,
  kErrNoFurtherKey = 10250,
  kErrNoPosition = 10255,
  kErrSelectNetwork = 10310,
  kErrLeaveNetwork = 10315,
  kErrMakeSharedClose = 10320,
  kErrSharedCloseWriteLocked = 10321,
  kErrSharedCloseReadLock = 10322,
  kErrLocked = 10330,
  kErrReadLockDos = 10332,
  kErrUnlock = 10340,
  kErrTemporaryReadLock = 10341,
  kErrOpenGate = 10342,
  kErrSharedOpen = 10355,
  kErrSharedOpenNoHeap = 10356,
  kErrMakeShareable = 10357,
  kErrSharedRead = 10363,
  kErrSharedAddRecord = 10369,
  kErrSharedDeleteRecord = 10370,
  kErrSharedAddKey = 10371,
  kErrSharedNextKey = 10373,
  kErrAddRecordNotLocked = 10376,
  kErrDeleteRecordNotLocked = 10377,
  kErrAddKeyNotLocked = 10378,
  kErrSharedUsedKeys = 10386,
  kErrResumeKeyNumber = 10390,
  kErrNoSavedFile = 10410,
  kErrRebuildNoHeap = 10411,
  kErrRebuildSectionLength = 10412,
  kErrCopyNoHeap = 10420,
};

// StoreOk := true, StoreError := 0, both critical flags := 0.
void ResetStoreStatus();
// Sets a failure: StoreOk := false, StoreError := number.
void SetStoreError(int16_t number);
// The class of the current StoreError: 0 none, 1 normal condition, 2 temporary (retry),
// 3 failed and undone, 4 failed, 99 unknown.
int16_t StoreErrorClass();
// The class of any number, by the same table.
int16_t ErrorClassOf(int16_t number);
// Turns a pending critical error into the status: drive not ready gives 10110, a network
// critical error 10140; true when one was pending. Called after every DOS call.
bool CheckCriticalError();

// Keeps the first failure across later cleanup steps.
struct SavedStatus {
  bool ok = StoreOk;
  int16_t error = StoreError;
  uint16_t dos_error = LastDosError;
  uint8_t dos_function = LastDosFunction;
  void Restore(int16_t replace = 0) const {
    StoreOk = ok;
    StoreError = replace != 0 ? replace : error;
    LastDosError = dos_error;
    LastDosFunction = dos_function;
    if (replace != 0) StoreOk = false;
  }
};

// The heap the smallest page pool needs: 8 buffers of 2451 bytes, 2456 bytes of heap each.
int32_t MinPagePoolMemory();

}  // namespace dorvik
