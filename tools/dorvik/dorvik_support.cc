/*
 * Shared helpers of the dorvik commands: message and data output, a progress line on standard
 * error, escaping of key texts and JSON strings, number parsing, detection of a journal left over,
 * opening a store to inspect it, and reading its records. The two flags quiet and progress_open
 * are the state shared by SetQuiet, ShowProgress and EndProgress; EndProgress has to run after a
 * walk and before further output, so that output does not land on the progress line.
 * InspectedStore::Open sizes the section buffer, which HeadSections checks before it scans. So
 * Open comes first.
 */
#include "tools/dorvik/dorvik_support.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "contacts/database_identity.h"
#include "contacts/open_loop.h"
#include "engine/base/bytes.h"
#include "engine/base/status.h"
#include "engine/files/files.h"
#include "engine/format/data_format.h"
#include "engine/format/dia_format.h"
#include "engine/records/section_buffer.h"
#include "engine/records/var_records.h"
#include "engine/repair/rebuild.h"
#include "engine/store/store.h"
#include "platform/platform.h"
#include "platform/program_output.h"

namespace dorvik::tool {

void Out(const std::string& text) {
  platform::Output(text + "\n");
}

namespace {
// quiet is set only by SetQuiet. progress_open is true from a ShowProgress until the next
// EndProgress, so EndProgress writes a line end only when a progress line is on screen.
bool quiet = false;
bool progress_open = false;
}  // namespace

void SetQuiet(bool on) {
  quiet = on;
}

bool ProgressShown() {
  return !quiet && platform::Os().ErrorIsTerminal();
}

void ShowProgress(const std::string& text) {
  if (!ProgressShown()) return;
  // The carriage return goes back to the start of the line and ESC[K clears what is left of it, so
  // a shorter text leaves no characters of the longer one before it. A failed write is ignored.
  static_cast<void>(platform::Os().ErrorWrite("\r" + text + "\x1b[K"));
  progress_open = true;
}

void EndProgress() {
  if (progress_open) static_cast<void>(platform::Os().ErrorWrite("\n"));
  progress_open = false;
}

void Error(const std::string& text) {
  platform::Os().ErrorWrite("dorvik: " + text + "\n");
}

std::string Escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // The backslash is escaped as well, so Unescaped can read every backslash as the start of
    // \xHH. For example, a\b becomes a\x5Cb and reads back as a\b.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

std::optional<std::string> Unescaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    unsigned value = 0;
    const char* digits = text.data() + i + 2;
    // Needs the three characters after the backslash. A text ending in \x5 (i + 3 equals the size)
    // and \y41 are both refused, and so is any character that is not a hex digit.
    if (i + 3 >= text.size() || text[i + 1] != 'x' ||
        std::from_chars(digits, digits + 2, value, 16).ptr != digits + 2) {
      return std::nullopt;
    }
    out += static_cast<char>(value);
    // Together with the loop's ++i this skips all four characters of \xHH.
    i += 3;
  }
  return out;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::optional<int> NumberOf(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Anything from_chars does not take up to the end is refused: "12x", " 12", "+12", an empty
  // text, and a value beyond int.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

bool JournalLeftOver(const std::string& database, bool force) {
  StoreFile file;
  AssignStoreFile(file, StoreNames(database).dialog);
  // When the dialog file is missing or cannot be opened, no journal is reported.
  if (!NameExists(file.name)) return false;
  OpenFileReadOnly(file, force);
  if (!StoreOk) return false;
  int32_t size = 0;
  ResetStoreStatus();
  FileSize(file, &size);
  unsigned char first[3] = {};
  // A file of 0 or 1 byte holds no journal. A file of exactly 2 bytes is read but cannot hold the
  // end tag, so it counts as a journal left over.
  bool ok = StoreOk && size > 1;
  if (ok) ReadAt(file, 0, std::min<int32_t>(size, 3), first);
  ok = ok && StoreOk;
  CloseFile(file);
  // Clears the status so that a failed read here leaves no error behind for the caller.
  ResetStoreStatus();
  return ok && !(size >= 3 && GetInt16(first + 1) == kJournalEndTag);
}

bool JournalLeftOver(const std::vector<unsigned char>& dialog) {
  return dialog.size() > 1 &&
         !(dialog.size() >= 3 && GetInt16(dialog.data() + 1) == kJournalEndTag);
}

InspectedStore::~InspectedStore() {
  // The body closes the store before the members are destroyed, so lock_ is released after the
  // store is closed.
  if (store_ != nullptr) CloseStore(store_);
}

bool InspectedStore::Open(const std::string& database, bool force) {
  StoreFileNames names = StoreNames(database);
  if (!NameExists(names.data)) {
    if (NameExists(names.saved)) {
      // A repair that was cut short moved the data file aside and did not put it back.
      Error(names.data + ": missing, but a repair of the database was cut short and " +
            names.saved + " holds its records; 'dorvik rebuild " + database +
            "' (or the next program of the suite that opens it) finishes the repair");
    } else {
      Error(names.data + ": no such database (its data file is missing)");
    }
    return false;
  }
  // Only a contact database is reported on: a NUBRIX source or a text file is not called
  // sound, whatever its bytes.
  const DatabaseIdentity id = IdentifySettledContactDatabase(database);
  if (id.kind == DatabaseIdentity::Kind::kNotContactDatabase) {
    Error(id.data_file + " is not a contact database: " + id.reason);
    return false;
  }
  if (NameExists(names.saved)) {
    Error("note: " + names.saved +
          " exists: a repair did not finish; 'dorvik rebuild' takes it over");
  }
  if (!force) {
    const int seconds = OpenWaitSeconds();
    // kHeld and kNotNeeded both go on to open the store; only kInUse and kBusy stop here.
    switch (lock_.Take(names.dialog, seconds)) {
      case ReadLock::Outcome::kInUse:
        Error(names.data +
              ": the database is open in another program, which may be changing it; close "
              "that program first, or give --force to read the files as they stand");
        return false;
      case ReadLock::Outcome::kBusy:
        Error(names.data + ": another program kept changing the database for " +
              std::to_string(seconds) +
              " seconds; try again later, or give --force to read the files as they stand");
        return false;
      case ReadLock::Outcome::kHeld:
      case ReadLock::Outcome::kNotNeeded:
        break;
    }
  }
  OpenStoreForInspection(store_, database, force);
  if (!StoreOk) {
    if (StoreError == kErrDos && LastDosError == platform::kDosSharingViolation) {
      Error(names.data +
            ": the database is open in another program, which may be changing it; close "
            "that program first, or give --force to read the files as they stand");
    } else if (StoreError == kErrNotClosedProperly && !NameExists(names.index)) {
      Error(names.index + ": the index file is missing; 'dorvik rebuild' makes it anew");
    } else {
      Error(database + ": its data or index file cannot be read: " + EngineErrorText());
    }
    // Reset so the destructor does not close a store that never opened.
    store_ = nullptr;
    return false;
  }
  marked_ = store_->modified;
  // With the lock held, the dialog bytes read when it was taken are used, so the file is not read
  // a second time.
  journal_ = lock_.dialog() ? JournalLeftOver(*lock_.dialog()) : JournalLeftOver(database, force);
  if (journal_) {
    Error("note: " + names.dialog +
          " holds the journal of a change that did not end: the files may hold part of it; "
          "the next program of the suite that opens the database rolls it back");
  }
  if (marked_) {
    Error("note: " + names.data +
          " has its modified mark set: it is open in a program or was not closed properly; "
          "its headers are those of its last flush");
  }
  int32_t length = store_->SectionLength();
  // The buffer only grows, and only up to the repair limit. A longer section leaves it as it is,
  // and HeadSections then fails with kErrRebuildNoHeap.
  if (length > SectionBuffer.size && length <= kMaxRepairSectionLength) {
    FreeSectionBuffer();
    if (!AllocSectionBuffer(static_cast<uint16_t>(length))) {
      Error("not enough memory for sections of " + std::to_string(length) + " bytes");
      return false;
    }
  }
  return true;
}

bool HeadSections(RecordStore& store, std::vector<DataReference>* heads) {
  heads->clear();
  int32_t length = store.SectionLength();
  if (length > SectionBuffer.size) {
    SetStoreError(kErrRebuildNoHeap);
    return false;
  }
  std::vector<uint8_t> scratch(kMaxVarRecordLength);
  int32_t position = 0;
  while (true) {
    uint16_t count = 0;
    int32_t before = position;
    ReadNextVarRecord(store.data, static_cast<uint16_t>(length), &position, false, scratch.data(),
                      &count);
    if (!StoreOk) return false;
    // A read that leaves the position unmoved ends the scan. A failed read returns false with its
    // error still set.
    if (position == before) return true;  // the end of the file
    heads->push_back(position);
  }
}

bool ReadRecord(RecordStore& store, DataReference reference, std::vector<uint8_t>* record) {
  // Read into a buffer of the longest record, made once: a walk over every record reads
  // a few hundred bytes each, and clearing 64 KiB for each would cost more than the read.
  static std::vector<uint8_t> buffer(kMaxVarRecordLength);
  uint16_t count = 0;
  GetVarRecord(store, reference, buffer.data(), &count);
  if (!StoreOk) return false;
  record->assign(buffer.begin(), buffer.begin() + count);
  return true;
}

}  // namespace dorvik::tool
