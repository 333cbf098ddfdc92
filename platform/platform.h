// The platform layer: the only code of the suite that talks to the operating system.
//
// It stands in for the DOS services the programs were written against. Every file
// service reports a DOS error code (0 = success), so that the engine's translation
// tables stay as they are; the POSIX implementation gives Linux the DOS semantics the
// engine relies on (sharing modes, exclusive non-waiting byte-range locks that other
// handles must respect, a write of 0 bytes truncating, case-insensitive names).
//
// Code reaches the platform through Os(). Tests put a FaultPlatform (fault_platform.h)
// in front of the real one with SetOs().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorvik::platform {

// DOS error codes as the platform reports them.
enum DosCode : uint16_t {
  kDosOk = 0,
  kDosFileNotFound = 2,
  kDosPathNotFound = 3,
  kDosTooManyOpenFiles = 4,
  kDosAccessDenied = 5,
  kDosInvalidHandle = 6,
  kDosInvalidAccess = 12,
  kDosNotSameDevice = 17,
  kDosDriveNotReady = 21,  // reported when no critical-error handler failed the call
  kDosSeekError = 25,
  kDosGeneralFailure = 31,
  kDosSharingViolation = 32,
  kDosLockViolation = 33,
  kDosFailOnCritical = 83,  // the critical-error handler failed the call
};

// DOS file attributes.
enum : uint16_t {
  kAttrReadOnly = 0x01,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
  kAttrShareable = 0x80,
};

using Handle = int;  // -1 means no file
constexpr Handle kNoHandle = -1;

// Open modes: read/write in compatibility mode (not shared) or deny none (shared).
enum class ShareMode { kCompatibility, kDenyNone };

enum class SeekOrigin { kStart, kCurrent, kEnd };

struct DateTime {
  int year = 1900;  // 1900..2078 in the system's day numbers
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int hundredths = 0;
};

// Days counted from 1 January 1900 (day 0); 29219 is 1 January 1980.
int32_t DayNumber(int year, int month, int day);

// What a DOS code means, for a message: "file not found (DOS error 2)"; "DOS error N" for
// a code without a text.
std::string DosCodeText(uint16_t code);

class Platform {
 public:
  virtual ~Platform() = default;

  // --- Files. Names may use '\' or '/' between components, and a name that does not
  // exist as given is resolved one component at a time without regard to letter case; a
  // name that exists exactly as given is that file (ResolveName). A file
  // without any write permission is read-only as DOS knew it: it cannot be opened for
  // writing, created anew or deleted (access denied), whoever runs the program.
  virtual uint16_t Create(const std::string& name, Handle* handle) = 0;
  virtual uint16_t Open(const std::string& name, ShareMode mode, Handle* handle) = 0;
  // Opens read-only and shared (for tools that only look at a file).
  virtual uint16_t OpenReadOnly(const std::string& name, Handle* handle) = 0;
  // Opens read-only without taking part in the sharing modes, so that a file another
  // program holds open (even in compatibility mode) can still be looked at: only for a
  // tool whose user chose to read a file that may be changing under it. Byte-range locks
  // still apply. A platform without this takes part in the sharing modes as OpenReadOnly.
  virtual uint16_t OpenReadOnlyIgnoringSharing(const std::string& name, Handle* handle) {
    return OpenReadOnly(name, handle);
  }
  virtual uint16_t Close(Handle handle) = 0;
  virtual uint16_t Duplicate(Handle handle, Handle* duplicate) = 0;
  virtual uint16_t Delete(const std::string& name) = 0;
  virtual uint16_t Rename(const std::string& from, const std::string& to) = 0;
  virtual uint16_t GetAttributes(const std::string& name, uint16_t* attributes) = 0;
  virtual uint16_t SetAttributes(const std::string& name, uint16_t attributes) = 0;
  virtual uint16_t Seek(Handle handle, int64_t offset, SeekOrigin origin, int64_t* position) = 0;
  // Reads up to count bytes at the current position; fewer at the end of the file.
  virtual uint16_t Read(Handle handle, void* buffer, uint32_t count, uint32_t* actual) = 0;
  // Reads what there is, up to count bytes, from a pipe or a terminal as from a file: at
  // least one byte, or none at the end. Unlike Read it does not wait for count bytes, and
  // a signal that arrives while it waits ends the wait with *interrupted true and nothing
  // read (the caller checks for a stop and calls again). The default is Read.
  virtual uint16_t ReadSome(Handle handle, void* buffer, uint32_t count, uint32_t* actual,
                            bool* interrupted) {
    *interrupted = false;
    return Read(handle, buffer, count, actual);
  }
  // Writes count bytes at the current position; a full disk gives a short count and no
  // error; a count of 0 cuts the file at the current position.
  virtual uint16_t Write(Handle handle, const void* buffer, uint32_t count, uint32_t* actual) = 0;
  // Positioned transfers: Read and Write at offset in one call, as a seek followed by the
  // transfer, except that the file position is left where it was. An offset the file
  // cannot have gives kDosSeekError. A platform without them seeks and transfers (the
  // defaults here).
  virtual uint16_t ReadAt(Handle handle, int64_t offset, void* buffer, uint32_t count,
                          uint32_t* actual);
  // A count of 0 cuts the file at offset.
  virtual uint16_t WriteAt(Handle handle, int64_t offset, const void* buffer, uint32_t count,
                           uint32_t* actual);
  // Several positioned writes to one file, made in any order and all attempted: written[i]
  // is the count the ith write wrote (short on a full disk), codes[i] its result. The
  // result is the first failure's code in the order given, else kDosOk. Pieces must not
  // overlap, and none may have a count of 0. The default makes them one after the other
  // through WriteAt (so a wrapper that counts or fails WriteAt sees each of them).
  struct WritePiece {
    int64_t offset;
    const void* buffer;
    uint32_t count;
  };
  virtual uint16_t WriteMany(Handle handle, const WritePiece* pieces, size_t n, uint32_t* written,
                             uint16_t* codes);
  // Forces the file's data to disk.
  virtual uint16_t ForceToDisk(Handle handle) = 0;
  // Exclusive, non-waiting byte-range lock; owned by the handle, ended by its close.
  virtual uint16_t LockRegion(Handle handle, int64_t offset, int64_t length) = 0;
  virtual uint16_t UnlockRegion(Handle handle, int64_t offset, int64_t length) = 0;
  // The name under which an existing file is found: the name itself when it exists as
  // given ('\' is an ordinary character of a Linux name); otherwise, one component at a
  // time, each component as given when it exists, else with '\' read as a separator and
  // without regard to letter case. What cannot be found stays as given, with '/' for '\'.
  virtual std::string ResolveName(const std::string& name) = 0;
  // True when name, resolved as above, is a regular file or a link to one: DOS knew only
  // files, directories and volume labels, and a pipe, socket or device is none of them.
  virtual bool IsRegularFile(const std::string& name) = 0;
  // The same for name exactly as written (no letter-case resolution, '\' an ordinary
  // character): for Linux names, which differ by case.
  virtual bool IsRegularFileExactly(const std::string& name) = 0;
  // True when both names, resolved as above, are one existing file (the same file
  // identity, whatever the spelling, letter case or links of the names).
  virtual bool SameFile(const std::string& a, const std::string& b) = 0;

  // --- Clock.
  virtual DateTime Now() = 0;
  virtual void Delay(uint32_t milliseconds) = 0;

  // --- Process.
  virtual std::string OwnPath() = 0;
  virtual std::optional<std::string> Environment(const std::string& variable) = 0;
  // The machine name as DOS gives it: 15 characters, padded with spaces.
  virtual std::string MachineName() = 0;
  virtual std::string CurrentDirectory() = 0;

  // --- Network services, for the lock drivers of the network kinds. Each returns false
  // when this platform does not offer the service, as the defaults here do (Linux offers
  // none of them: the drivers that need them fail to start); a test platform stands in
  // for them.
  // The network shell's connection number (its "get connection number" call's AL).
  virtual bool ConnectionNumber(uint8_t* number) {
    *number = 0;
    return false;
  }
  // The file server's information: the 128 bytes of reply data and AL on return.
  virtual bool FileServerInfo(uint8_t (&reply)[128], uint8_t* result) {
    for (uint8_t& byte : reply) byte = 0;
    *result = 0xFF;
    return false;
  }
  // Sets the network shell's error mode (0: errors are returned to the program).
  virtual bool SetNetworkErrorMode(uint8_t) { return false; }
  // Physical record lock (never waiting) and clear through the network shell, on the
  // bytes offset..offset + length - 1 of the handle's file; result is AL (0: success).
  virtual bool LockPhysicalRecord(Handle, int64_t, int64_t, uint8_t* result) {
    *result = 0xFF;
    return false;
  }
  virtual bool ClearPhysicalRecord(Handle, int64_t, int64_t, uint8_t* result) {
    *result = 0xFF;
    return false;
  }
  // The station query of the network reached through interrupt 38h (AH = 4, BX = FFFFh,
  // ES = 0): the carry flag, ES on return, and the word at ES:0010h.
  virtual bool StationQuery38(bool* carry, uint16_t* segment, uint16_t* word) {
    *carry = true;
    *segment = 0;
    *word = 0;
    return false;
  }
  // The station query of the network reached through interrupt 7Fh (AH = 3): AL.
  virtual bool StationQuery7F(uint8_t* result) {
    *result = 0;
    return false;
  }
  // Claims the lowest number of first..last that no other program holds in the station
  // registry file (created when missing): an exclusive lock on byte n of the file, held
  // until the program ends, however it ends (the system releases it). A program that
  // claimed a number gets the same number again. 0 when every number is held or the
  // registry cannot be opened (and by default: no registry).
  virtual int ClaimStationNumber(const std::string&, int, int) { return 0; }

  // --- Console. ConsoleWrite is false when the text could not all be written.
  virtual bool ConsoleWrite(std::string_view text) = 0;
  // The same for error messages of the suite's tools (standard error on Linux); a
  // platform without an error stream writes them to the console.
  virtual bool ErrorWrite(std::string_view text) { return ConsoleWrite(text); }
  // Why the last ConsoleWrite or ErrorWrite that failed did not get through: the reader
  // of the pipe went away (what `| head` does when it has read enough), or another
  // failure with the system's description of it (a full disk, a device error).
  struct OutputFault {
    bool reader_gone = false;
    std::string reason;
  };
  virtual OutputFault LastOutputFault() { return {false, "write failed"}; }
  virtual bool OutputIsTerminal() = 0;
  // Whether the error stream is a terminal (someone watches it); a platform without an
  // error stream has none.
  virtual bool ErrorIsTerminal() { return false; }
  virtual bool InputIsTerminal() = 0;
  // Waits for one key; returns its byte, or -1 at end of input.
  virtual int ReadKey() = 0;
};

// The platform in use; the POSIX one unless a test installed another.
Platform& Os();
// Installs a platform (nullptr: back to the POSIX one). Returns the previous one.
Platform* SetOs(Platform* platform);
// The POSIX platform itself, for wrappers that forward to it.
Platform& PosixOs();

// --- Critical errors, as DOS raised them through interrupt 24h. Two conditions raise
// one: a drive that is not ready (EIO, ENXIO, ENODEV; device error 2), and a temporary
// conflict on a handle opened deny-none (a read or write over a region that another
// handle has locked: extended error 33, error class 2). The installed handler is called
// with what DOS gave a handler (the device error, and the extended error with its class)
// and either fails the call (returns true: the call reports kDosFailOnCritical) or
// passes it on (false). A call that nobody failed reports its own error:
// kDosDriveNotReady, or the conflict's code, as without a handler.
struct CriticalError {
  int device_error;    // 2 = drive not ready, 12 = general failure
  uint16_t dos_error;  // the extended error: 21 drive not ready, 32 sharing, 33 lock
  int error_class;     // the extended error's class: 2 = temporary situation
};
inline constexpr int kDeviceDriveNotReady = 2;
inline constexpr int kDeviceGeneralFailure = 12;
inline constexpr int kClassTemporary = 2;
inline constexpr int kClassHardware = 11;
using CriticalErrorHandler = bool (*)(const CriticalError& error);
CriticalErrorHandler SetCriticalErrorHandler(CriticalErrorHandler handler);
// Called by platform implementations; return the DOS code the failed call reports.
uint16_t RaiseDriveNotReady();
uint16_t RaiseConflict(uint16_t code);

}  // namespace dorvik::platform
