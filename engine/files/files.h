// Files of a store: the handle record the engine keeps for each file, store names and
// their extensions, every file operation the engine uses with its translation of DOS
// errors into StoreError numbers, positioned transfers of any size, fills, forcing a
// file to disk, and the file copy used by reorganisation.
//
// Each DOS operation starts with ResetStoreStatus and, after the call, runs
// CheckCriticalError first (drive not ready: 10110). A failed call is translated:
//   create            3 -> 9900, 4 -> 9901
//   open              2 or 3 -> 9903, 4 -> 9901, 12 -> 9908
//   delete            2 or 3 -> 9903
//   rename            2 or 3 -> 9903, 17 -> 9900
//   close, seek, read, write, commit   6 -> 9904
// and every other code gives 10140 with LastDosError and LastDosFunction set.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dorvik {

// DOS function numbers (AH), kept in LastDosFunction.
enum DosFunction : uint8_t {
  kFnCreate = 0x3C,
  kFnOpen = 0x3D,
  kFnClose = 0x3E,
  kFnRead = 0x3F,
  kFnWrite = 0x40,
  kFnDelete = 0x41,
  kFnSeek = 0x42,
  kFnCommit = 0x45,
  kFnRename = 0x56,
  kFnAttributes = 0x43,
  kFnLock = 0x5C,
};

// One file of a store. The name is never cut: on Linux any length the system accepts is
// an ordinary name, and a cut one would reach a different file.
struct StoreFile {
  int handle = -1;  // -1 when the file is not open
  std::string name;
  bool unforced = false;  // written since it was last forced to disk
  // Where the file position would stand after the last positioned transfer, which leaves
  // the system's position where it was; -1 when the system's position is right. A
  // sequential transfer is then a positioned one from there (and moves it on), so that it
  // goes on where a seek and a transfer would have left it.
  int64_t resume = -1;
  bool IsOpen() const { return handle != -1; }
};

// Extensions of the files of a store.
inline constexpr const char* kDataExtension = "DAT";
inline constexpr const char* kIndexExtension = "IX";
inline constexpr const char* kDialogExtension = "DIA";
inline constexpr const char* kSavedExtension = "SAV";
inline constexpr const char* kLogExtension = "MSG";

// Largest single transfer, and the fill buffer.
inline constexpr int32_t kTransferPiece = 65520;
inline constexpr int32_t kFillPiece = 1024;
// File copy buffer: as much heap as there is up to this size, in 2048-byte steps.
inline constexpr int32_t kCopyBufferMax = 63488;
inline constexpr int32_t kCopyBufferStep = 2048;

// --- Names (pure string operations; they do not touch the status).
// True for the suite's own extensions, in any letter case: DAT, IX, DIA, IXN, SAV, IXS
// (the index file set aside during a repair), MSG.
bool IsSuiteExtension(std::string_view extension);
// True when the last path component ends in one of the suite's own extensions (or in a
// bare dot); dot_position is that last '.'. Any other dot is part of the name.
bool HasExtension(const std::string& name, size_t* dot_position);
// The name with its extension replaced by, or extended with, extension.
std::string ForceExtension(const std::string& name, const std::string& extension);
// Removes leading and trailing spaces (inner spaces are file-name characters on Linux).
void RemoveSpaces(std::string& name);
// A store name data-name;index-name gives first and second; without ';' both are the
// whole name. Spaces are removed first.
void SplitStoreName(const std::string& name, std::string* first, std::string* second);
// The names of the files of a store name (the index name split once more at ';').
struct StoreFileNames {
  std::string data;
  std::string index;
  std::string dialog;
  std::string saved;
  std::string log;
};
StoreFileNames StoreNames(const std::string& store_name);
void AssignStoreFile(StoreFile& file, const std::string& name);

// --- DOS operations.
bool FileExists(const StoreFile& file);
// True only when the system says the file is not there (file or path not found). Any other
// failure to ask is a DOS error in the status (function 43h) and gives false: a file that
// could not be seen is never taken for a missing one, which a caller would make anew,
// empty, over the one that is there.
bool FileMissing(const StoreFile& file);
bool NameExists(const std::string& name);
// The name of the last file whose create or open failed, so that a program can say which
// file it could not use.
const std::string& LastFailedFileName();
void CreateFile(StoreFile& file);
void OpenFile(StoreFile& file, bool shared);
// Opens for reading only (the handle cannot write), shared with other readers; with
// ignore_sharing also when another program holds the file open.
void OpenFileReadOnly(StoreFile& file, bool ignore_sharing);
void CloseFile(StoreFile& file);
void DeleteFile(const StoreFile& file);
void RenameFile(StoreFile& file, const std::string& new_name);
void SeekFile(StoreFile& file, int64_t position);
void SeekEnd(StoreFile& file);
void ReadFile(StoreFile& file, void* buffer, uint32_t count, uint32_t* actual);
void ReadExact(StoreFile& file, void* buffer, uint32_t count);
void WriteExact(StoreFile& file, const void* buffer, uint32_t count);
// Size of the file (moves the file position to its end); 9907 and size 0 on failure,
// without a reset of the status first.
void FileSize(StoreFile& file, int32_t* size);

// --- Composite operations. Positions are 64-bit; each transfer is one positioned call
// of the platform per piece (no seek).
void ReadAt(StoreFile& file, int64_t position, int32_t count, void* buffer);
// A count of 0 cuts the file at position (and leaves the file position there).
void WriteAt(StoreFile& file, int64_t position, int32_t count, const void* buffer);
void WriteFill(StoreFile& file, int64_t position, int32_t count);
// Writes several pieces of one file, each at its own position, in one call of the
// platform (which may make them in any order). Every piece is attempted; the status is
// that of the first piece, in the order given, that failed or was cut short (short
// write). written_ok[i] tells whether piece i was written whole. Pieces must not overlap.
struct FilePiece {
  int64_t position;
  const void* buffer;
  int32_t count;
};
void WritePieces(StoreFile& file, const FilePiece* pieces, size_t n, std::vector<bool>* written_ok);
// Forces the file's buffers and directory entry to disk. kept tells whether the handle
// stayed as it was (false: it was closed and opened again, its position is 0).
void CommitFile(StoreFile& file, bool shared, bool* kept);

// --- Appends kept back (the journal's records). AppendKeptBack keeps bytes to be written
// at the file's current position; they are written in one call just before the engine
// next writes to any file, and before anything else is done with that file (a read, a
// seek, a cut, a force, a close). So a journal still reaches its file before every change
// it protects, and a change made of many records costs one write. A failure of that
// write is the status of the operation that caused it, which is then not made.
void AppendKeptBack(StoreFile& file, const void* buffer, uint32_t count);
// Writes what is kept back now (nothing to do: the status is left alone).
void WriteKeptBack();
// Forgets what is kept back for a file that is going away without a close.
void ForgetKeptBack(const StoreFile& file);
void CopyFile(const std::string& source, const std::string& destination, bool delete_source);

}  // namespace dorvik
