// The duplicate log (name.MSG) of a rebuild or reorganise: one entry for each record
// removed because its key was refused as a duplicate. The file is created (replacing an
// older one) at the first entry of a run and stays open until the run ends; a run without
// duplicates leaves an existing log untouched.
//
// Entry, every line ended by CR LF:
//   Key <the refused key>
//   with the number <key number> duplicate!
//   Data record - Dump follows
// then, after a rebuild: the record's bytes as stored, then CR LF twice;
// after a reorganise: an empty line, the record's bytes, then CR LF once.
#pragma once

#include <cstdint>
#include <string>

namespace dorvik {

class DuplicateLog {
 public:
  enum class Layout { kRebuild, kReorganise };

  DuplicateLog(std::string name, Layout layout) : name_(std::move(name)), layout_(layout) {}
  ~DuplicateLog() { Close(); }
  DuplicateLog(const DuplicateLog&) = delete;
  DuplicateLog& operator=(const DuplicateLog&) = delete;

  // Writes one entry. On failure StoreOk is false and StoreError is the I/O result of the
  // failed operation: the DOS error code, or 101 when the disk was full.
  void Write(const std::string& key, int key_number, const uint8_t* record, uint16_t length);
  // Writes text as it is (entries gathered by a repair), with the same results.
  void WriteText(const std::string& text);
  // The bytes of one entry in the given layout.
  static std::string Entry(Layout layout, const std::string& key, int key_number,
                           const uint8_t* record, uint16_t length);
  // Closes the log if it is open; the result is not looked at.
  void Close();

 private:
  bool Put(const void* bytes, size_t count);

  std::string name_;
  Layout layout_;
  int handle_ = -1;
};

// The I/O result of a write that did not complete (disk full).
inline constexpr int16_t kIoResultDiskWrite = 101;

}  // namespace dorvik
