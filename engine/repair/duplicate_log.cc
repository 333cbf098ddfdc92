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
  if (written != count) {
    LogFailed(kIoResultDiskWrite);
    return false;
  }
  return true;
}

void DuplicateLog::Write(const std::string& key, int key_number, const uint8_t* record,
                         uint16_t length) {
  ResetStoreStatus();
  if (handle_ == -1) {
    int handle = -1;
    uint16_t code = platform::Os().Create(name_, &handle);
    if (code != platform::kDosOk) {
      LogFailed(code);
      return;
    }
    handle_ = handle;
  }
  static const char kLineEnd[] = "\r\n";
  std::string lines = "Key " + key + kLineEnd + "with the number " + std::to_string(key_number) +
                      " duplicate!" + kLineEnd + "Data record - Dump follows" + kLineEnd;
  if (layout_ == Layout::kReorganise) lines += kLineEnd;
  if (!Put(lines.data(), lines.size())) return;
  if (length > 0 && !Put(record, length)) return;
  std::string end = layout_ == Layout::kRebuild ? "\r\n\r\n" : "\r\n";
  Put(end.data(), end.size());
}

void DuplicateLog::Close() {
  if (handle_ == -1) return;
  platform::Os().Close(handle_);
  handle_ = -1;
}

}  // namespace dorvik
