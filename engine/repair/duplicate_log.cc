/*
 * Turns refused-duplicate records into log entries: Entry builds an entry's bytes, WriteText
 * creates the file on first use and keeps its handle in handle_ until Close, and Put writes
 * through the platform layer, turning a DOS error or a short write into the store status.
 */
#include "engine/repair/duplicate_log.h"

#include "engine/base/status.h"
#include "platform/platform.h"

namespace dorvik {
namespace {

// A failed log operation: its I/O result becomes the status. A critical error raised by
// the call is answered by that result, so nothing stays pending for the next call.
void LogFailed(uint16_t code) {
  ResetStoreStatus();
  SetStoreError(static_cast<int16_t>(code));
}

}  // namespace

bool DuplicateLog::Put(const void* bytes, size_t count) {
  uint32_t written = 0;
  uint16_t code = platform::Os().Write(handle_, bytes, static_cast<uint32_t>(count), &written);
  if (code != platform::kDosOk) {
    LogFailed(code);
    return false;
  }
  // A write with no DOS error but fewer bytes than asked is reported as disk full (101).
  if (written != count) {
    LogFailed(kIoResultDiskWrite);
    return false;
  }
  return true;
}

std::string DuplicateLog::Entry(Layout layout, const std::string& key, int key_number,
                                const uint8_t* record, uint16_t length) {
  static const char kLineEnd[] = "\r\n";
  std::string lines = "Key " + key + kLineEnd + "with the number " + std::to_string(key_number) +
                      " duplicate!" + kLineEnd + "Data record - Dump follows" + kLineEnd;
  // For a reorganise, the empty line comes before the record's bytes.
  if (layout == Layout::kReorganise) lines += kLineEnd;
  if (length > 0) lines.append(reinterpret_cast<const char*>(record), length);
  lines += layout == Layout::kRebuild ? "\r\n\r\n" : "\r\n";
  return lines;
}

void DuplicateLog::WriteText(const std::string& text) {
  ResetStoreStatus();
  // handle_ is set only after Create succeeds, so a failed create is tried again by the next call.
  if (handle_ == -1) {
    int handle = -1;
    uint16_t code = platform::Os().Create(name_, &handle);
    if (code != platform::kDosOk) {
      LogFailed(code);
      return;
    }
    handle_ = handle;
  }
  Put(text.data(), text.size());
}

void DuplicateLog::Write(const std::string& key, int key_number, const uint8_t* record,
                         uint16_t length) {
  WriteText(Entry(layout_, key, key_number, record, length));
}

void DuplicateLog::Close() {
  if (handle_ == -1) return;
  platform::Os().Close(handle_);
  // Resetting to -1 makes the destructor's Close do nothing after an explicit Close, and a later
  // WriteText creates the file again.
  handle_ = -1;
}

}  // namespace dorvik
