// A file that is replaced whole or not at all, for output a user names (an export): what
// is written goes to a temporary file in the same folder, which takes the file's name only
// after the last write, a force to disk and a close have all succeeded. Until then the
// file keeps what it held (or stays absent), and a failure removes the temporary file, so
// a full disk never leaves a cut file that looks complete.
//
// The name is a Linux name, used as given. A name that is a link replaces the file it
// points to (the link stays); a name that is no regular file (a device such as /dev/null
// or /dev/stdout, a pipe) is written straight through, with every write checked. A
// replaced file keeps its permissions; a file without write permission is not replaced.
#pragma once

#include <string>
#include <string_view>

namespace dorvik::platform {

class ReplacingFile {
 public:
  ReplacingFile() = default;
  // A file that was not committed is given up: its temporary file is removed.
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Starts the replacement of name. False, with error() set, when it cannot be written.
  bool Open(const std::string& name);
  // Adds text. False, with error() set, when a write failed; the file is then given up.
  bool Write(std::string_view text);
  // Writes what is left, forces it to disk, closes it and gives it the name. False, with
  // error() set, when any step failed; the file named is then as it was before.
  bool Commit();
  // Removes the temporary file; the file named stays as it was.
  void Abandon();

  // "NAME: what went wrong", for the program's message.
  const std::string& error() const { return error_; }
  // Whether the failure was a pipe whose reader went away (a name such as /dev/stdout):
  // no failure to report, the conventional quiet end.
  bool reader_gone() const { return reader_gone_; }
  // The temporary file while the replacement is under way (empty for a name written
  // straight through), for a library that writes the file by its name (an SQLite export);
  // Commit then forces, closes and renames what it wrote.
  const std::string& temporary() const { return temporary_; }

 private:
  bool Fail(int error_number);
  bool Flush();

  std::string name_;       // as the user gave it
  std::string target_;     // the file replaced (a link's target)
  std::string temporary_;  // empty when written straight through
  int fd_ = -1;
  std::string buffer_;
  std::string error_;
  bool reader_gone_ = false;
};

}  // namespace dorvik::platform
