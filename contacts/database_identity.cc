#include "contacts/database_identity.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "contacts/contact_database.h"
#include "contacts/key_constants.h"
#include "contacts/open_loop.h"
#include "engine/base/status.h"
#include "engine/files/files.h"
#include "engine/format/data_format.h"
#include "engine/format/index_format.h"
#include "engine/shared/store_hold.h"
#include "platform/platform.h"
#include "platform/stop_signals.h"

namespace dorvik {
namespace {

using Kind = DatabaseIdentity::Kind;

// The contact keys 1..6 as the index file places them: their slot lengths in order.
constexpr int kContactKeys = 6;

// The first bytes of a file and its size; open_error is the DOS code of a failed open or
// read.
struct FileStart {
  uint16_t open_error = 0;
  int64_t size = 0;
  // Enough for the data header and for the six key headers of section 0 of an index file.
  std::array<unsigned char, 8192> bytes{};
};

// Reads up to want bytes at offset 0 of name (fewer when the file is shorter).
bool ReadStart(const std::string& name, int64_t want, FileStart& start) {
  platform::Platform& os = platform::Os();
  platform::Handle handle = -1;
  start.open_error = os.OpenReadOnlyIgnoringSharing(name, &handle);
  if (start.open_error != platform::kDosOk) return false;
  int64_t position = 0;
  bool ok = os.Seek(handle, 0, platform::SeekOrigin::kEnd, &position) == platform::kDosOk;
  start.size = position;
  int64_t count = std::min<int64_t>(
      want, std::min<int64_t>(position, static_cast<int64_t>(start.bytes.size())));
  uint32_t actual = 0;
  ok = ok && os.Seek(handle, 0, platform::SeekOrigin::kStart, &position) == platform::kDosOk &&
       os.Read(handle, start.bytes.data(), static_cast<uint32_t>(count), &actual) ==
           platform::kDosOk &&
       actual == static_cast<uint32_t>(count);
  os.Close(handle);
  if (!ok) start.open_error = 5;
  return ok;
}

std::string OpenErrorText(uint16_t code) {
  switch (code) {
    case 2:
    case 3:
      return "it does not exist";
    case 5:
      return "access denied (no permission to read it, or it is a folder)";
    case 32:
    case 33:
      return "another program holds it";
    default:
      return "it cannot be read (DOS error " + std::to_string(code) + ")";
  }
}

// Checks the data header; an empty reason means it has the shape of a contact database.
std::string DataHeaderProblem(const FileStart& start, int* key_count) {
  if (start.size < kDataHeaderSize) {
    return start.size == 0 ? "its data file is empty"
                           : "its data file is too short for a header (" +
                                 std::to_string(start.size) + " bytes)";
  }
  const DataHeader header = DecodeDataHeader(start.bytes.data());
  if (header.section_length != kContactSectionLength) {
    return "its data file is not made of contact sections (section length " +
           std::to_string(header.section_length) + ", not " +
           std::to_string(kContactSectionLength) + ")";
  }
  if (header.key_count != 5 && header.key_count != 6) {
    return "its data header names " + std::to_string(header.key_count) + " keys, not 5 or 6";
  }
  if (header.modified > 1) {
    return "its data header's modified mark is " + std::to_string(header.modified) + ", not 0 or 1";
  }
  if (header.allocated < 0 || header.free_count < 0 || header.free_count > header.allocated) {
    return "its data header's counts do not fit (" + std::to_string(header.free_count) +
           " free sections of " + std::to_string(header.allocated) + ")";
  }
  // A store that was not closed properly (mark 1) may have lost the end of its data file
  // to a power cut after its header reached the disk: its rebuild walks what is there.
  const int64_t needed = (int64_t{header.allocated} + 1) * header.section_length;
  if (start.size < needed && header.modified == 0) {
    return "its data file holds " + std::to_string(start.size) + " bytes, fewer than the " +
           std::to_string(needed) + " of the " + std::to_string(header.allocated) +
           " sections its header counts";
  }
  *key_count = header.key_count;
  return "";
}

// Checks the key headers of the index file for key_count contact keys.
std::string IndexHeaderProblem(const FileStart& start, int key_count) {
  int64_t offset = 0;
  for (int k = 1; k <= key_count && k <= kContactKeys; ++k) {
    const int32_t slot = SlotLength(KeyLength(k));
    if (start.size < offset + kKeyHeaderSize) {
      return "its index file is too short for the header of key " + std::to_string(k);
    }
    const KeyHeader header = DecodeKeyHeader(start.bytes.data() + offset);
    if (header.slot_length != slot) {
      return "its index file does not hold the contact keys (key " + std::to_string(k) +
             " has slot length " + std::to_string(header.slot_length) + ", not " +
             std::to_string(slot) + ")";
    }
    offset += slot;
  }
  return "";
}

}  // namespace

DatabaseIdentity IdentifyContactDatabase(const std::string& name) {
  DatabaseIdentity id;
  const StoreFileNames names = StoreNames(name);
  platform::Platform& os = platform::Os();
  id.data_file = os.ResolveName(names.data);
  id.index_file = os.ResolveName(names.index);
  FileStart data;
  if (!ReadStart(id.data_file, kDataHeaderSize, data)) {
    if (data.open_error == 2 || data.open_error == 3) {
      id.kind = Kind::kMissing;
    } else {
      id.kind = Kind::kUnreadable;
      id.reason = id.data_file + ": " + OpenErrorText(data.open_error);
    }
    return id;
  }
  if (!os.IsRegularFile(id.data_file)) {
    id.kind = Kind::kNotContactDatabase;
    id.reason = "its data file is not a regular file";
    return id;
  }
  // A make cut off by a power cut leaves the data file without its header (the names
  // reached the disk, the bytes did not) beside the other files it made. A lone short
  // file is something else (an empty file, a text file), and is refused.
  if (data.size < kDataHeaderSize &&
      (os.IsRegularFile(names.index) || os.IsRegularFile(names.dialog))) {
    FileStart index;
    if (!ReadStart(id.index_file, kKeyHeaderSize, index) || index.size < kKeyHeaderSize ||
        IndexHeaderProblem(index, 1).empty()) {
      id.kind = Kind::kUnfinished;
      return id;
    }
  }
  id.reason = DataHeaderProblem(data, &id.key_count);
  if (!id.reason.empty()) {
    id.kind = Kind::kNotContactDatabase;
    return id;
  }
  FileStart index;
  int64_t header_bytes = 0;
  for (int k = 1; k < id.key_count && k <= kContactKeys; ++k)
    header_bytes += SlotLength(KeyLength(k));
  header_bytes += kKeyHeaderSize;
  if (ReadStart(id.index_file, header_bytes, index)) {
    id.index_present = true;
    id.reason = IndexHeaderProblem(index, id.key_count);
    if (!id.reason.empty()) {
      id.kind = Kind::kNotContactDatabase;
      return id;
    }
  } else if (index.open_error != 2 && index.open_error != 3) {
    id.kind = Kind::kUnreadable;
    id.reason = id.index_file + ": " + OpenErrorText(index.open_error);
    return id;
  }
  id.kind = Kind::kContactDatabase;
  return id;
}

DatabaseIdentity IdentifySettledContactDatabase(const std::string& name) {
  DatabaseIdentity id = IdentifyContactDatabase(name);
  constexpr uint32_t kPauseMilliseconds = 250;
  const int64_t bound = int64_t{OpenWaitSeconds()} * 1000;
  for (int64_t waited = 0; id.kind == Kind::kNotContactDatabase; waited += kPauseMilliseconds) {
    // Every program that uses or makes the store keeps its dialog file open: without one,
    // nobody is at work on these files and the verdict stands.
    if (!platform::Os().IsRegularFile(StoreNames(name).dialog)) return id;
    StoreHold hold;
    if (hold.Take(name)) {
      id = IdentifyContactDatabase(name);  // nobody else inside: the files as they stay
      hold.Release();
      ResetStoreStatus();
      return id;
    }
    const bool held = StoreErrorClass() == 2;  // another program has the store open
    ResetStoreStatus();
    if (!held || waited >= bound) return id;
    platform::StopIfSignalled();  // nothing of this program is open yet
    platform::Os().Delay(kPauseMilliseconds);
    id = IdentifyContactDatabase(name);
  }
  return id;
}

std::vector<std::string> ContactDatabaseFiles(const std::string& name) {
  const StoreFileNames names = StoreNames(name);
  return {names.data, names.index, names.dialog};
}

bool SharesAFile(const std::vector<std::string>& first, const std::vector<std::string>& second) {
  for (const std::string& a : first) {
    for (const std::string& b : second) {
      if (platform::Os().SameFile(a, b)) return true;
    }
  }
  return false;
}

}  // namespace dorvik
