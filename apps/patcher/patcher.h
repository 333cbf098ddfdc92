// ssninit, the key-count patcher: switches the suite from five to six contact-database
// keys by changing one byte in each of six executables.
//
// Every executable of the suite carries a 14-byte constant block in its initialised data:
//
//   offset  size  content
//        0     6  key lengths of keys 1 to 6: 20, 20, 5, 2, 2, 4
//        6     1  5, the length of the marker that follows
//        7     5  the marker "VoTeQ"
//       12     1  the key count: 5 as built, 6 once patched
//       13     1  0
//
// The patcher finds each executable, looks for the last "VoTeQ" in the file (nothing
// after the block may hold the marker) and writes 6 into the byte right after it. The
// byte that was there is not examined, so patching again writes the same value again.
// No contact database is touched: a database made with five keys keeps five until it is
// rebuilt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dorvik_version.h"
#include "platform/platform.h"

namespace dorvik {

// One executable to patch. It is looked for under its DOS name first, without regard to
// letter case, so that the original DOS programs kept on the same disk are switched too,
// then under the name of the Linux build, exactly as written (lower case).
struct PatchTarget {
  std::string_view dos_name;
  std::string_view native_name;
};

// The executables, in the order in which they are patched.
inline constexpr std::array<PatchTarget, 6> kPatchTargets = {{
    {"HUMLOT.EXE", "humlot"},
    {"JOSTEL.EXE", "jostel"},
    {"WEMBRO.EXE", "wembro"},
    {"DORVIK.EXE", "dorvik"},
    {"ZEMTRO.EXE", "zemtro"},
    {"PALQUIN.EXE", "palquin"},
}};

inline constexpr std::string_view kKeyCountMarker = "VoTeQ";
static_assert(kKeyCountMarker.size() == 5);
// The key count written after the marker: the social security number key is kept.
inline constexpr unsigned char kPatchedKeyCount = 6;

// The file is read backwards in pieces of this size while the marker is looked for.
inline constexpr size_t kScanBlockSize = 65536;

// The console lines of a run.
inline constexpr std::string_view kTitleLine = "Dorvik SSN sort initializer utility";
inline constexpr std::string_view kBannerLine = "SSNINIT version " DORVIK_VERSION " for Linux";
inline constexpr std::string_view kThanksLine = "Thanks for using Dorvik!";

// Exit codes:
//   0    every target was patched or not found anywhere;
//   1    a target without a marker followed by a key count byte was reported and left
//        unchanged; the run went on and ended after its closing line;
//   100  a file ended before the bytes it had to hold;
//   101  the key count byte was not written (disk full), or a console line was not (the
//        run ends there without a further line; a file open at that moment is closed as
//        it stands; the program's end says on the error stream why the line failed, or
//        ends by the pipe signal without a word when the reader of a pipe went away);
// otherwise the DOS error number the platform reported for a failed file operation (2 file
// not found, 5 access denied, 32 sharing violation, ...). Every code but 0 and 1 ends the
// run at once: the targets after it are not handled.
inline constexpr int kExitMarkerMissing = 1;
inline constexpr int kExitDiskRead = 100;
inline constexpr int kExitDiskWrite = 101;

// Looks for the target in the current directory, then in the directory of the running
// program, then in each directory of PATH; in each place under its DOS name in any letter
// case first, then under its native name exactly as written. Only a regular file counts. On success
// *path is the file's name as found on disk; otherwise it is the DOS name.
bool FindProgramFile(const PatchTarget& target, std::string* path);

// Reads the open file backwards from size in pieces of block_size bytes and sets *found
// to the position of the last marker, or to nothing when there is none. Returns 0, the
// DOS error of a failed seek or read, or kExitDiskRead when a read comes back short.
int FindLastMarker(platform::Handle file, int64_t size, size_t block_size,
                   std::optional<int64_t>* found);

// Finds and patches one target, writing its progress lines. Returns 0 when the target
// was patched or not found anywhere; kExitMarkerMissing when it holds no key count to
// patch, after a line that says so (the file is left unchanged and the run goes on);
// otherwise the exit code of a failure that ends the run, after a line that names the
// file and the error.
int PatchProgramFile(const PatchTarget& target);

// True when the first argument asks for the help text ("--help", "-h" or "/?") instead of
// a run; "--version" asks for the version. Every other argument is ignored.
bool AsksForHelp(std::string_view first_argument);

// What the program does, where it looks for its targets and its exit codes.
std::string HelpText();

// Writes the help text and touches no file. Returns 0, or kExitDiskWrite when the console
// did not take it.
int ShowHelp();

// The whole run: title and banner, every target in order, the closing line. Returns the
// exit code: 0, kExitMarkerMissing when a target was left unchanged for want of a marker,
// or the code of the first failure, which ends the run (the targets after it are not
// handled).
int RunPatcher();

}  // namespace dorvik
