#include "engine/files/files.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/base/status.h"
#include "platform/ascii.h"
#include "platform/heap.h"
#include "platform/platform.h"

namespace dorvik {

using platform::Os;
namespace pf = platform;

namespace {

// Evaluates the result of one DOS call made for function; true on success.
bool Evaluate(uint16_t code, uint8_t function) {
  // A drive-not-ready result that no critical-error handler failed is still pending.
  if (code == pf::kDosDriveNotReady) DriveNotReadyFlag = 1;
  if (CheckCriticalError()) return false;
  if (code == pf::kDosOk) return true;
  int16_t translated = 0;
  switch (function) {
    case kFnCreate:
      if (code == pf::kDosPathNotFound) translated = kErrCreatePathNotFound;
      if (code == pf::kDosTooManyOpenFiles) translated = kErrTooManyOpenFiles;
      break;
    case kFnOpen:
      if (code == pf::kDosFileNotFound || code == pf::kDosPathNotFound) {
        translated = kErrFileNotFound;
      }
      if (code == pf::kDosTooManyOpenFiles) translated = kErrTooManyOpenFiles;
      if (code == pf::kDosInvalidAccess) translated = kErrAccessDenied;
      break;
    case kFnDelete:
      if (code == pf::kDosFileNotFound || code == pf::kDosPathNotFound) {
        translated = kErrFileNotFound;
      }
      break;
    case kFnRename:
      if (code == pf::kDosFileNotFound || code == pf::kDosPathNotFound) {
        translated = kErrFileNotFound;
      }
      if (code == pf::kDosNotSameDevice) translated = kErrCreatePathNotFound;
      break;
    case kFnClose:
    case kFnSeek:
    case kFnRead:
    case kFnWrite:
    case kFnCommit:
      if (code == pf::kDosInvalidHandle) translated = kErrInvalidHandle;
      break;
    default:
      break;
  }
  if (translated != 0) {
    SetStoreError(translated);
  } else {
    SetStoreError(kErrDos);
    LastDosError = code;
    LastDosFunction = function;
  }
  return false;
}

std::string& FailedFileName() {
  static std::string name;
  return name;
}

}  // namespace

const std::string& LastFailedFileName() {
  return FailedFileName();
}

// --- Names.

static bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

bool IsSuiteExtension(std::string_view extension) {
  for (const char* own : {"DAT", "IX", "DIA", "IXN", "SAV", "IXS", "MSG"}) {
    if (platform::AsciiEqualNoCase(extension, own)) return true;
  }
  return false;
}

bool HasExtension(const std::string& name, size_t* dot_position) {
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return false;
  // A dot in a directory name does not count.
  if (std::any_of(name.begin() + static_cast<std::ptrdiff_t>(dot), name.end(), IsSeparator)) {
    return false;
  }
  // Only the suite's own extensions (or a bare dot at the end) are an extension: any other
  // dot is part of the name, so backup.2024-01 and backup.2024-02 stay two databases.
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!extension.empty() && !IsSuiteExtension(extension)) return false;
  if (dot_position != nullptr) *dot_position = dot;
  return true;
}

std::string ForceExtension(const std::string& name, const std::string& extension) {
  size_t dot = 0;
  if (HasExtension(name, &dot)) return name.substr(0, dot + 1) + extension;
  return name + "." + extension;
}

void RemoveSpaces(std::string& name) {
  size_t first = name.find_first_not_of(' ');
  if (first == std::string::npos) {
    name.clear();
    return;
  }
  size_t last = name.find_last_not_of(' ');
  name = name.substr(first, last - first + 1);
}

void SplitStoreName(const std::string& name, std::string* first, std::string* second) {
  std::string trimmed = name;
  RemoveSpaces(trimmed);
  size_t semicolon = trimmed.find(';');
  if (semicolon == std::string::npos) {
    *first = trimmed;
    *second = trimmed;
    return;
  }
  *first = trimmed.substr(0, semicolon);
  *second = trimmed.substr(semicolon + 1);
  // Each part is a name of its own: spaces around the ';' do not belong to it.
  RemoveSpaces(*first);
  RemoveSpaces(*second);
}

StoreFileNames StoreNames(const std::string& store_name) {
  std::string first;
  std::string second;
  SplitStoreName(store_name, &first, &second);
  std::string index_part;
  std::string ignored;
  SplitStoreName(second, &index_part, &ignored);
  StoreFileNames names;
  names.data = ForceExtension(first, kDataExtension);
  names.index = ForceExtension(index_part, kIndexExtension);
  names.dialog = ForceExtension(first, kDialogExtension);
  names.saved = ForceExtension(first, kSavedExtension);
  names.log = ForceExtension(first, kLogExtension);
  return names;
}

void AssignStoreFile(StoreFile& file, const std::string& name) {
  file.name = name;
  file.handle = -1;
}

namespace {

struct KeptBack {
  StoreFile* file = nullptr;
  std::vector<unsigned char> bytes;
  // The last write of them failed and what it did not write is kept for one more try,
  // so that the journal holds whole records when the disk had room again; should that
  // fail too, the rest is dropped (the rollback that follows needs only what reached the
  // journal: the write those records came before was not made).
  bool retrying = false;
};

KeptBack& Kept() {
  static auto* kept = new KeptBack;  // never destroyed: exit procedures close files
  return *kept;
}

// Writes what is kept back before an operation on file (nullptr: on every file); false
// when that write failed (the status says why).
bool BeforeOperation(const StoreFile* file) {
  KeptBack& kept = Kept();
  if (kept.file == nullptr || (file != nullptr && file != kept.file)) return true;
  WriteKeptBack();
  return StoreOk;
}

}  // namespace

// --- DOS operations.

bool FileExists(const StoreFile& file) {
  uint16_t attributes = 0;
  uint16_t code = Os().GetAttributes(file.name, &attributes);
  if (code == pf::kDosDriveNotReady) DriveNotReadyFlag = 1;
  CheckCriticalError();
  return code == pf::kDosOk;
}

bool FileMissing(const StoreFile& file) {
  ResetStoreStatus();
  uint16_t attributes = 0;
  uint16_t code = Os().GetAttributes(file.name, &attributes);
  if (code == pf::kDosFileNotFound || code == pf::kDosPathNotFound) return true;
  if (!Evaluate(code, kFnAttributes)) FailedFileName() = file.name;
  return false;
}

bool NameExists(const std::string& name) {
  StoreFile file;
  AssignStoreFile(file, name);
  return FileExists(file);
}

void CreateFile(StoreFile& file) {
  ResetStoreStatus();
  int handle = -1;
  uint16_t code = Os().Create(file.name, &handle);
  if (Evaluate(code, kFnCreate)) {
    file.handle = handle;
    file.resume = -1;
  } else {
    FailedFileName() = file.name;
  }
}

void OpenFile(StoreFile& file, bool shared) {
  ResetStoreStatus();
  int handle = -1;
  uint16_t code = Os().Open(
      file.name, shared ? pf::ShareMode::kDenyNone : pf::ShareMode::kCompatibility, &handle);
  if (Evaluate(code, kFnOpen)) {
    file.handle = handle;
    file.resume = -1;
  } else {
    FailedFileName() = file.name;
  }
}

void OpenFileReadOnly(StoreFile& file, bool ignore_sharing) {
  ResetStoreStatus();
  int handle = -1;
  uint16_t code = ignore_sharing ? Os().OpenReadOnlyIgnoringSharing(file.name, &handle)
                                 : Os().OpenReadOnly(file.name, &handle);
  if (Evaluate(code, kFnOpen)) {
    file.handle = handle;
    file.resume = -1;
  } else {
    FailedFileName() = file.name;
  }
}

void CloseFile(StoreFile& file) {
  if (!BeforeOperation(&file)) return;
  ResetStoreStatus();
  // Closing a file was where DOS wrote its buffers to disk; a close here writes nothing,
  // so a file written since its last force is forced first. Otherwise a power cut after
  // a store was closed properly could lose every change since its last flush.
  if (file.unforced) {
    if (!Evaluate(Os().ForceToDisk(file.handle), kFnClose)) return;
    file.unforced = false;
  }
  if (Evaluate(Os().Close(file.handle), kFnClose)) file.handle = -1;
}

void DeleteFile(const StoreFile& file) {
  if (!BeforeOperation(nullptr)) return;
  ResetStoreStatus();
  Evaluate(Os().Delete(file.name), kFnDelete);
}

void RenameFile(StoreFile& file, const std::string& new_name) {
  if (!BeforeOperation(nullptr)) return;
  ResetStoreStatus();
  Evaluate(Os().Rename(file.name, new_name), kFnRename);
}

void SeekFile(StoreFile& file, int64_t position) {
  if (!BeforeOperation(&file)) return;
  ResetStoreStatus();
  file.resume = -1;
  int64_t result = 0;
  Evaluate(Os().Seek(file.handle, position, pf::SeekOrigin::kStart, &result), kFnSeek);
}

void SeekEnd(StoreFile& file) {
  if (!BeforeOperation(&file)) return;
  ResetStoreStatus();
  file.resume = -1;
  int64_t result = 0;
  Evaluate(Os().Seek(file.handle, 0, pf::SeekOrigin::kEnd, &result), kFnSeek);
}

namespace {

// A positioned transfer that failed at its positioning reports the seek.
uint8_t TransferFunction(uint16_t code, uint8_t function) {
  return code == pf::kDosSeekError ? uint8_t{kFnSeek} : function;
}

}  // namespace

void ReadFile(StoreFile& file, void* buffer, uint32_t count, uint32_t* actual) {
  if (!BeforeOperation(&file)) {
    *actual = 0;
    return;
  }
  *actual = 0;
  ResetStoreStatus();
  uint32_t done = 0;
  if (file.resume >= 0) {
    // Where the last positioned transfer ended: one positioned call, and the position
    // that a seek and this read would leave is kept for the next.
    uint16_t code = Os().ReadAt(file.handle, file.resume, buffer, count, &done);
    if (!Evaluate(code, TransferFunction(code, kFnRead))) return;
    file.resume += done;
    *actual = done;
    return;
  }
  if (Evaluate(Os().Read(file.handle, buffer, count, &done), kFnRead)) *actual = done;
}

void ReadExact(StoreFile& file, void* buffer, uint32_t count) {
  uint32_t actual = 0;
  ReadFile(file, buffer, count, &actual);
  if (StoreOk && actual != count) SetStoreError(kErrShortRead);
}

namespace {

// A write at the file position (or where the last positioned transfer ended); *written
// is what reached the file.
void WriteSequential(StoreFile& file, const void* buffer, uint32_t count, uint32_t* written) {
  ResetStoreStatus();
  *written = 0;
  file.unforced = true;
  uint16_t code = pf::kDosOk;
  if (file.resume >= 0) {
    // As for a read: one positioned call where the last positioned transfer ended.
    code = Os().WriteAt(file.handle, file.resume, buffer, count, written);
    if (code == pf::kDosOk) file.resume += *written;
  } else {
    code = Os().Write(file.handle, buffer, count, written);
  }
  if (Evaluate(code, TransferFunction(code, kFnWrite)) && *written != count) {
    SetStoreError(kErrShortWrite);
  }
}

}  // namespace

void WriteExact(StoreFile& file, const void* buffer, uint32_t count) {
  if (!BeforeOperation(nullptr)) return;
  uint32_t written = 0;
  WriteSequential(file, buffer, count, &written);
}

void FileSize(StoreFile& file, int32_t* size) {
  if (!BeforeOperation(&file)) {
    *size = 0;
    return;
  }
  file.resume = -1;  // the position is the end now, as the seek below leaves it
  int64_t end = 0;
  if (Os().Seek(file.handle, 0, pf::SeekOrigin::kEnd, &end) != pf::kDosOk || end > INT32_MAX) {
    SetStoreError(kErrFileSize);
    *size = 0;
    return;
  }
  *size = static_cast<int32_t>(end);
}

// --- Composite operations.

void ReadAt(StoreFile& file, int64_t position, int32_t count, void* buffer) {
  if (!BeforeOperation(&file)) return;
  auto* bytes = static_cast<unsigned char*>(buffer);
  int32_t left = std::max(count, 0);
  do {
    const auto piece = static_cast<uint32_t>(std::min(left, kTransferPiece));
    ResetStoreStatus();
    uint32_t actual = 0;
    uint16_t code = Os().ReadAt(file.handle, position, bytes, piece, &actual);
    if (!Evaluate(code, TransferFunction(code, kFnRead))) return;
    file.resume = position + actual;
    if (actual != piece) {
      SetStoreError(kErrShortRead);
      return;
    }
    position += piece;
    bytes += piece;
    left -= static_cast<int32_t>(piece);
  } while (left > 0);
}

void WriteAt(StoreFile& file, int64_t position, int32_t count, const void* buffer) {
  if (!BeforeOperation(nullptr)) return;
  if (count <= 0) {
    // Cutting the file; a sequential write (the journal's) goes on from there.
    ResetStoreStatus();
    uint32_t written = 0;
    file.unforced = true;
    uint16_t code = Os().WriteAt(file.handle, position, nullptr, 0, &written);
    if (Evaluate(code, TransferFunction(code, kFnWrite))) file.resume = position;
    return;
  }
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  int32_t left = count;
  while (left > 0) {
    const auto piece = static_cast<uint32_t>(std::min(left, kTransferPiece));
    ResetStoreStatus();
    uint32_t written = 0;
    file.unforced = true;
    uint16_t code = Os().WriteAt(file.handle, position, bytes, piece, &written);
    if (!Evaluate(code, TransferFunction(code, kFnWrite))) return;
    file.resume = position + written;
    if (written != piece) {
      SetStoreError(kErrShortWrite);
      return;
    }
    position += piece;
    bytes += piece;
    left -= static_cast<int32_t>(piece);
  }
}

void WriteFill(StoreFile& file, int64_t position, int32_t count) {
  unsigned char fill[kFillPiece];
  std::memset(fill, kEngineSettings.fill_byte, sizeof fill);
  int32_t left = std::max(count, 0);
  do {
    int32_t piece = std::min(left, kFillPiece);
    WriteAt(file, position, piece, fill);
    if (!StoreOk) return;
    position += piece;
    left -= piece;
  } while (left > 0);
}

void WritePieces(StoreFile& file, const FilePiece* pieces, size_t n,
                 std::vector<bool>* written_ok) {
  if (!BeforeOperation(nullptr)) {
    written_ok->assign(n, false);
    return;
  }
  ResetStoreStatus();
  written_ok->assign(n, false);
  if (n == 0) return;
  std::vector<pf::Platform::WritePiece> calls(n);
  for (size_t i = 0; i < n; ++i) {
    calls[i] = {pieces[i].position, pieces[i].buffer, static_cast<uint32_t>(pieces[i].count)};
  }
  std::vector<uint32_t> written(n, 0);
  std::vector<uint16_t> codes(n, pf::kDosOk);
  file.unforced = true;
  Os().WriteMany(file.handle, calls.data(), n, written.data(), codes.data());
  file.resume = -1;
  size_t first = n;  // the first piece, in the order given, not written whole
  for (size_t i = 0; i < n; ++i) {
    (*written_ok)[i] = codes[i] == pf::kDosOk && written[i] == calls[i].count;
    if (!(*written_ok)[i] && first == n) first = i;
  }
  uint16_t code = first < n ? codes[first] : uint16_t{pf::kDosOk};
  if (Evaluate(code, TransferFunction(code, kFnWrite)) && first < n) {
    SetStoreError(kErrShortWrite);
  }
}

void CommitFile(StoreFile& file, bool shared, bool* kept) {
  if (!BeforeOperation(nullptr)) {
    *kept = true;
    return;
  }
  ResetStoreStatus();
  int duplicate = -1;
  uint16_t code = Os().Duplicate(file.handle, &duplicate);
  if (code == pf::kDosDriveNotReady) DriveNotReadyFlag = 1;
  if (CheckCriticalError()) {
    *kept = false;
    return;
  }
  if (code == pf::kDosOk) {
    *kept = true;
    // Closing the duplicate is where DOS wrote the buffers and the directory entry; here
    // the data is forced to disk explicitly before it.
    uint16_t forced = Os().ForceToDisk(duplicate);
    uint16_t closed = Os().Close(duplicate);
    if (forced == pf::kDosOk) file.unforced = false;
    Evaluate(forced != pf::kDosOk ? forced : closed, kFnCommit);
    return;
  }
  *kept = false;
  if (shared) {
    SetStoreError(kErrDuplicateHandle);
    return;
  }
  // No handle to spare: closing and opening the file again forces it out.
  CloseFile(file);
  if (!StoreOk) return;
  OpenFile(file, false);
}

void CopyFile(const std::string& source, const std::string& destination, bool delete_source) {
  if (!BeforeOperation(nullptr)) return;
  StoreFile from;
  StoreFile to;
  AssignStoreFile(from, source);
  AssignStoreFile(to, destination);
  OpenFile(from, false);
  if (!StoreOk) return;

  auto close_both = [&] {
    bool ok = StoreOk;
    int16_t error = StoreError;
    uint16_t dos_error = LastDosError;
    uint8_t dos_function = LastDosFunction;
    if (from.IsOpen()) CloseFile(from);
    if (to.IsOpen()) CloseFile(to);
    // The step that failed first keeps its number.
    if (!ok) {
      SetStoreError(error);
      LastDosError = dos_error;
      LastDosFunction = dos_function;
    }
  };

  CreateFile(to);
  if (!StoreOk) {
    close_both();
    return;
  }
  int64_t largest = platform::HeapLargestBlock();
  int32_t size = kCopyBufferMax;
  if (largest < kCopyBufferMax) {
    size = static_cast<int32_t>(largest / kCopyBufferStep * kCopyBufferStep);
  }
  if (largest < kCopyBufferStep || !platform::HeapTake(size)) {
    SetStoreError(kErrCopyNoHeap);
    close_both();
    return;
  }
  std::vector<unsigned char> buffer(static_cast<size_t>(size));
  uint32_t got = 0;
  do {
    ReadFile(from, buffer.data(), static_cast<uint32_t>(size), &got);
    if (StoreOk && got > 0) WriteExact(to, buffer.data(), got);
  } while (StoreOk && got > 0);
  platform::HeapGive(size);
  if (!StoreOk) {
    close_both();
    return;
  }
  CloseFile(from);
  if (!StoreOk) {
    close_both();
    return;
  }
  CloseFile(to);
  if (!StoreOk) {
    close_both();
    return;
  }
  if (delete_source) DeleteFile(from);
}

void AppendKeptBack(StoreFile& file, const void* buffer, uint32_t count) {
  KeptBack& kept = Kept();
  if (kept.file != &file && !BeforeOperation(nullptr)) return;
  ResetStoreStatus();
  kept.file = &file;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  kept.bytes.insert(kept.bytes.end(), bytes, bytes + count);
}

void WriteKeptBack() {
  KeptBack& kept = Kept();
  if (kept.file == nullptr) return;
  if (kept.bytes.empty()) {
    kept.file = nullptr;  // a write of nothing would cut the file
    return;
  }
  StoreFile& file = *kept.file;
  std::vector<unsigned char> bytes;
  bytes.swap(kept.bytes);
  kept.file = nullptr;
  uint32_t written = 0;
  WriteSequential(file, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
  if (!StoreOk && !kept.retrying && written < bytes.size()) {
    // Once more at the next operation: what was not written, after what was.
    kept.retrying = true;
    kept.file = &file;
    kept.bytes.assign(bytes.begin() + written, bytes.end());
    return;
  }
  kept.retrying = false;
  bytes.clear();
  if (kept.bytes.capacity() < bytes.capacity()) kept.bytes.swap(bytes);  // keep the room
}

void ForgetKeptBack(const StoreFile& file) {
  KeptBack& kept = Kept();
  if (kept.file != &file) return;
  kept.file = nullptr;
  kept.bytes.clear();
  kept.retrying = false;
}

}  // namespace dorvik
