/*
 * Exercises the POSIX implementation of the Platform interface against DOS-style file semantics:
 * create, read, write, seek and truncate, positioned and batched writes, error codes, name
 * resolution without regard to case or separator, share modes, byte-range locks, attributes, day
 * numbers, the clock and the exit-procedure chain. Fixture tests work inside a fresh TempDir and
 * build every path through Path. Checks that need a second program run a lambda in a ChildProcess.
 * For those that must observe a held file or lock, the parent calls WaitReady before probing and
 * Release then Wait afterwards, relying on the holder keeping its open or lock until Release.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "platform/exit_chain.h"
#include "platform/platform.h"
#include "platform/test_support.h"

namespace dorvik::platform {
namespace {

using testing_support::ChildProcess;
using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

// Gives each test its own temporary directory and the process-wide POSIX platform.
class PosixPlatformTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Platform& os_ = PosixOs();
  // Always joins with "/", so names that contain "\" reach the platform unchanged.
  std::string Path(const std::string& name) { return dir_.path() + "/" + name; }
};

TEST_F(PosixPlatformTest, CreateWriteSeekReadAndTruncateWithZeroWrite) {
  Handle h;
  ASSERT_EQ(os_.Create(Path("A.DAT"), &h), kDosOk);
  uint32_t actual = 0;
  ASSERT_EQ(os_.Write(h, "0123456789", 10, &actual), kDosOk);
  EXPECT_EQ(actual, 10u);
  int64_t position = 0;
  ASSERT_EQ(os_.Seek(h, 4, SeekOrigin::kStart, &position), kDosOk);
  char buffer[16] = {};
  ASSERT_EQ(os_.Read(h, buffer, 16, &actual), kDosOk);
  EXPECT_EQ(actual, 6u);  // a short read at the end of the file is no error
  EXPECT_EQ(std::string(buffer, 6), "456789");
  ASSERT_EQ(os_.Seek(h, 3, SeekOrigin::kStart, &position), kDosOk);
  ASSERT_EQ(os_.Write(h, nullptr, 0, &actual), kDosOk);  // write of 0 bytes cuts the file
  // Seeking 0 from the end reports the length, which the zero-byte write at position 3 left at 3.
  ASSERT_EQ(os_.Seek(h, 0, SeekOrigin::kEnd, &position), kDosOk);
  EXPECT_EQ(position, 3);
  ASSERT_EQ(os_.Close(h), kDosOk);
  EXPECT_EQ(ReadWholeFile(Path("A.DAT")), "012");
  // Closing a handle that is already closed reports kDosInvalidHandle rather than succeeding
  // twice.
  EXPECT_EQ(os_.Close(h), kDosInvalidHandle);
}

TEST_F(PosixPlatformTest, PositionedTransfersLeaveThePositionAndZeroCutsAtTheOffset) {
  Handle h;
  ASSERT_EQ(os_.Create(Path("P.DAT"), &h), kDosOk);
  uint32_t actual = 0;
  ASSERT_EQ(os_.Write(h, "0123456789", 10, &actual), kDosOk);
  int64_t position = 0;
  ASSERT_EQ(os_.Seek(h, 2, SeekOrigin::kStart, &position), kDosOk);
  // The file held 10 bytes, so bytes 10 and 11 become zeros and the file grows to 14 bytes.
  ASSERT_EQ(os_.WriteAt(h, 12, "xy", 2, &actual), kDosOk);  // beyond the end: a gap of zeros
  char buffer[16] = {};
  // The 16-byte request at offset 8 returns only the 6 bytes up to the end: "89", two zeros, "xy".
  ASSERT_EQ(os_.ReadAt(h, 8, buffer, 16, &actual), kDosOk);
  EXPECT_EQ(std::string(buffer, actual), std::string("89\0\0xy", 6));
  ASSERT_EQ(os_.Read(h, buffer, 2, &actual), kDosOk);  // the position stayed at 2
  EXPECT_EQ(std::string(buffer, 2), "23");
  // Negative offsets are refused as seek errors for both positioned reads and writes.
  EXPECT_EQ(os_.ReadAt(h, -1, buffer, 2, &actual), kDosSeekError);
  EXPECT_EQ(os_.WriteAt(h, -5, "a", 1, &actual), kDosSeekError);
  // A zero-byte positioned write cuts the file at its offset, not at the current position 2,
  // leaving "01234".
  ASSERT_EQ(os_.WriteAt(h, 5, nullptr, 0, &actual), kDosOk);
  ASSERT_EQ(os_.Close(h), kDosOk);
  EXPECT_EQ(ReadWholeFile(Path("P.DAT")), "01234");
  EXPECT_EQ(os_.ReadAt(h, 0, buffer, 1, &actual), kDosInvalidHandle);
}

// Many scattered writes in one call give the bytes the same writes give one by one, in a
// batch larger than one submission; pieces past a file-size limit are cut short without
// an error (as on a full disk).
TEST_F(PosixPlatformTest, WriteManyGivesTheBytesOfSingleWritesAndShortPiecesOnAFullDisk) {
  std::vector<std::string> texts;
  std::vector<Platform::WritePiece> pieces;
  // Each of the 700 texts gets a 9-byte slot; the texts "p1000" to "p1699" are 5 bytes, so the
  // last 4 bytes of each slot stay dots.
  std::string expected(700 * 9, '.');
  for (int i = 0; i < 700; ++i) texts.push_back("p" + std::to_string(1000 + i));
  for (int i = 699; i >= 0; i -= 2) {  // out of order, every other slot
    // Only odd slots, from 699 down to 1, are written, giving 350 pieces.
    pieces.push_back({int64_t{i} * 9, texts[i].data(), static_cast<uint32_t>(texts[i].size())});
    expected.replace(static_cast<size_t>(i) * 9, texts[i].size(), texts[i]);
  }
  // Pre-filling with dots makes the untouched even slots and slot tails part of the comparison.
  WriteWholeFile(Path("M.IX"), std::string(700 * 9, '.'));
  Handle h;
  ASSERT_EQ(os_.Open(Path("M.IX"), ShareMode::kCompatibility, &h), kDosOk);
  // WriteMany fills one count and one code per piece, so both arrays match the piece count.
  std::vector<uint32_t> written(pieces.size());
  std::vector<uint16_t> codes(pieces.size());
  EXPECT_EQ(os_.WriteMany(h, pieces.data(), pieces.size(), written.data(), codes.data()), kDosOk);
  ASSERT_EQ(os_.Close(h), kDosOk);
  EXPECT_EQ(ReadWholeFile(Path("M.IX")), expected);
  for (size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(written[i], pieces[i].count);

  // Runs in a child so the file-size limit and the ignored signal stay out of the test process;
  // the return values 1 to 4 tell which step failed.
  ChildProcess full([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, writing past 4000 bytes returns short or fails with EFBIG instead of
    // ending the child.
    struct rlimit limit = {4000, 4000};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    Handle c;
    if (os_.Create(Path("F.IX"), &c) != kDosOk) return 2;
    // Enough pieces to go through the ring, and a few alone.
    std::string block(100, 'b');
    std::vector<Platform::WritePiece> many;
    // Sixty 100-byte pieces start at 25, 125, and so on up to 5925; the ones from offset 3925 up
    // reach the 4000-byte limit.
    for (int i = 0; i < 60; ++i) many.push_back({int64_t{i} * 100 + 25, block.data(), 100});
    std::vector<uint32_t> done(many.size());
    std::vector<uint16_t> results(many.size());
    for (size_t n : {many.size(), size_t{3}}) {
      if (os_.WriteMany(c, many.data(), n, done.data(), results.data()) != kDosOk) return 3;
      for (size_t i = 0; i < n; ++i) {
        // Worked through: the piece at 3925 ends at 4000 and wants 75 bytes; the piece at 4025
        // gets end - offset = -25, clamped to 0, and must still report kDosOk.
        int64_t end = std::min<int64_t>(many[i].offset + 100, 4000);
        uint32_t wanted = static_cast<uint32_t>(std::max<int64_t>(end - many[i].offset, 0));
        if (done[i] != wanted || results[i] != kDosOk) return 4;
      }
    }
    return 0;
  });
  full.Release();
  EXPECT_EQ(full.Wait(), 0);
}

// A missing last component gives kDosFileNotFound, while a missing directory on the way gives
// kDosPathNotFound.
TEST_F(PosixPlatformTest, ErrorCodesOfMissingFilesAndPaths) {
  Handle h;
  EXPECT_EQ(os_.Open(Path("NONE.DAT"), ShareMode::kCompatibility, &h), kDosFileNotFound);
  // A failed open leaves kNoHandle in the output rather than an old value.
  EXPECT_EQ(h, kNoHandle);
  EXPECT_EQ(os_.Open(Path("NODIR/NONE.DAT"), ShareMode::kCompatibility, &h), kDosPathNotFound);
  EXPECT_EQ(os_.Create(Path("NODIR/NEW.DAT"), &h), kDosPathNotFound);
  EXPECT_EQ(os_.Delete(Path("NONE.DAT")), kDosFileNotFound);
  EXPECT_EQ(os_.Rename(Path("NONE.DAT"), Path("X.DAT")), kDosFileNotFound);
  uint16_t attributes;
  EXPECT_EQ(os_.GetAttributes(Path("NONE.DAT"), &attributes), kDosFileNotFound);
  // A name longer than the system allows is a path that cannot be found.
  EXPECT_EQ(os_.Open(Path(std::string(5000, 'x')), ShareMode::kCompatibility, &h),
            kDosPathNotFound);
}

TEST_F(PosixPlatformTest, NamesResolveWithoutRegardToCaseAndWithEitherSeparator) {
  std::filesystem::create_directory(Path("Sub"));
  WriteWholeFile(Path("Sub/cust.dat"), "lower");
  Handle h;
  ASSERT_EQ(os_.Open(Path("SUB/CUST.DAT"), ShareMode::kCompatibility, &h), kDosOk);
  ASSERT_EQ(os_.Close(h), kDosOk);
  // Backslash separators and a third spelling of case reach the same file.
  ASSERT_EQ(os_.Open(dir_.path() + "\\sub\\Cust.Dat", ShareMode::kDenyNone, &h), kDosOk);
  ASSERT_EQ(os_.Close(h), kDosOk);
  // ResolveName returns the spelling found on disk, with "/" separators.
  EXPECT_EQ(os_.ResolveName(Path("SUB\\CUST.DAT")), Path("Sub/cust.dat"));
  // Creating under another case rewrites the file that is there, not a second one.
  ASSERT_EQ(os_.Create(Path("SUB/CUST.DAT"), &h), kDosOk);
  ASSERT_EQ(os_.Close(h), kDosOk);
  // Create truncated the existing lower-case file to empty.
  EXPECT_EQ(ReadWholeFile(Path("Sub/cust.dat")), "");
  // Passes when no separate upper-case file exists, or when that name is the same file on a
  // case-insensitive file system.
  EXPECT_FALSE(std::filesystem::exists(Path("Sub/CUST.DAT")) &&
               std::filesystem::equivalent(Path("Sub/CUST.DAT"), Path("Sub/cust.dat")) == false);
  // A new name is created as given.
  ASSERT_EQ(os_.Create(Path("SUB/New.IX"), &h), kDosOk);
  ASSERT_EQ(os_.Close(h), kDosOk);
  EXPECT_TRUE(std::filesystem::exists(Path("Sub/New.IX")));
}

// On Linux "\" is an ordinary character of a file name. A name that exists as given is
// that file; only the components that do not exist read "\" as a separator and are found
// without regard to case.
TEST_F(PosixPlatformTest, ANameThatExistsAsGivenIsThatFileEvenWithABackslash) {
  // Makes both a directory literally named "a\b" and a nested a/b, so each reading of the same
  // text has a real target.
  std::filesystem::create_directories(Path("a\\b"));
  std::filesystem::create_directories(Path("a/b"));
  WriteWholeFile(Path("a\\b/zemtro"), "backslash");
  WriteWholeFile(Path("a\\b/Data.Dat"), "backslash data");
  WriteWholeFile(Path("a/b/zemtro"), "slash");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\\b/zemtro", "a\\b/zemtro"},      // exactly as given
      {"a\\b/DATA.DAT", "a\\b/Data.Dat"},  // the directory as given, the file by case
      {"a/b/zemtro", "a/b/zemtro"},
      {"A\\B/ZEMTRO", "a/b/zemtro"},   // no directory A\B: the DOS reading
      {"a\\b\\zemtro", "a/b/zemtro"},  // no file a\b\zemtro: the DOS reading
      {"a\\b/none", "a\\b/none"},      // a new name below an existing directory
      {"x\\y/none", "x/y/none"},       // a new name below nothing that exists
  };
  // Streaming the name labels which case failed.
  for (const auto& [name, resolved] : cases) {
    EXPECT_EQ(os_.ResolveName(Path(name)), Path(resolved)) << name;
  }
  Handle h;
  ASSERT_EQ(os_.Open(Path("a\\b/zemtro"), ShareMode::kCompatibility, &h), kDosOk);
  char buffer[16] = {};
  uint32_t actual = 0;
  ASSERT_EQ(os_.Read(h, buffer, sizeof buffer, &actual), kDosOk);
  EXPECT_EQ(std::string(buffer, actual), "backslash");
  ASSERT_EQ(os_.Close(h), kDosOk);
  // IsRegularFileExactly takes the name as given, with no case or separator rewriting, and accepts
  // only regular files.
  EXPECT_TRUE(os_.IsRegularFileExactly(Path("a\\b/zemtro")));
  EXPECT_FALSE(os_.IsRegularFileExactly(Path("a\\b/ZEMTRO")));
  EXPECT_FALSE(os_.IsRegularFileExactly(Path("a\\b")));
  // IsRegularFile goes through the same resolution as Open, so upper case and "\" still find
  // a/b/zemtro.
  EXPECT_TRUE(os_.IsRegularFile(Path("A\\B/ZEMTRO")));
  EXPECT_FALSE(os_.IsRegularFile(Path("A\\B")));

  // Without a/b the name as given still opens; it used to be a missing path.
  std::filesystem::remove_all(Path("a/b"));
  // The directory named "a\b" alone is enough for the name as given to open.
  ASSERT_EQ(os_.Open(Path("a\\b/zemtro"), ShareMode::kCompatibility, &h), kDosOk);
  ASSERT_EQ(os_.Close(h), kDosOk);
  EXPECT_EQ(ReadWholeFile(Path("a\\b/zemtro")), "backslash");
}

TEST_F(PosixPlatformTest, LongNamesAreNeverCut) {
  std::string long_name = std::string(70, 'L') + ".DAT";
  // Sixty-four L's is what the 74-character name would become if it were cut; that file must not
  // appear.
  std::string cut_name = std::string(64, 'L');
  Handle h;
  ASSERT_EQ(os_.Create(Path(long_name), &h), kDosOk);
  uint32_t actual;
  ASSERT_EQ(os_.Write(h, "x", 1, &actual), kDosOk);
  ASSERT_EQ(os_.Close(h), kDosOk);
  EXPECT_TRUE(std::filesystem::exists(Path(long_name)));
  EXPECT_FALSE(std::filesystem::exists(Path(cut_name)));
}

TEST_F(PosixPlatformTest, RenameAndDeleteRefusedWhileThisProgramHoldsTheFile) {
  Handle h;
  ASSERT_EQ(os_.Create(Path("A.DAT"), &h), kDosOk);
  // While this program holds the file open, rename and delete are refused with kDosAccessDenied,
  // not a sharing error.
  EXPECT_EQ(os_.Rename(Path("A.DAT"), Path("B.DAT")), kDosAccessDenied);
  EXPECT_EQ(os_.Delete(Path("A.DAT")), kDosAccessDenied);
  ASSERT_EQ(os_.Close(h), kDosOk);
  // After the close, the lower-case source name resolves to A.DAT and the rename goes through.
  EXPECT_EQ(os_.Rename(Path("a.dat"), Path("B.DAT")), kDosOk);
  EXPECT_TRUE(std::filesystem::exists(Path("B.DAT")));
  EXPECT_EQ(os_.Delete(Path("B.DAT")), kDosOk);
  EXPECT_FALSE(std::filesystem::exists(Path("B.DAT")));
}

TEST_F(PosixPlatformTest, SameProgramMayReopenInCompatibilityModeButNotMixModes) {
  Handle a, b, c;
  ASSERT_EQ(os_.Create(Path("A.DAT"), &a), kDosOk);
  ASSERT_EQ(os_.Open(Path("A.DAT"), ShareMode::kCompatibility, &b), kDosOk);
  // One program can stack compatibility opens, but a deny-none open against them is a sharing
  // violation.
  EXPECT_EQ(os_.Open(Path("A.DAT"), ShareMode::kDenyNone, &c), kDosSharingViolation);
  ASSERT_EQ(os_.Close(a), kDosOk);
  // The second handle still keeps other programs out.
  ChildProcess child([&] {
    Handle other;
    return os_.Open(Path("A.DAT"), ShareMode::kDenyNone, &other) == kDosSharingViolation ? 0 : 1;
  });
  EXPECT_EQ(child.Wait(), 0);
  ASSERT_EQ(os_.Close(b), kDosOk);
  // Deny-none opens coexist with each other, but a compatibility open is then refused.
  ASSERT_EQ(os_.Open(Path("A.DAT"), ShareMode::kDenyNone, &a), kDosOk);
  ASSERT_EQ(os_.Open(Path("A.DAT"), ShareMode::kDenyNone, &b), kDosOk);
  EXPECT_EQ(os_.Open(Path("A.DAT"), ShareMode::kCompatibility, &c), kDosSharingViolation);
  os_.Close(a);
  os_.Close(b);
}

TEST_F(PosixPlatformTest, FileOpenNotSharedKeepsOtherProgramsOut) {
  WriteWholeFile(Path("A.DAT"), "data");
  // The holder's open stays in force until Release, which is what the checks before Release depend
  // on.
  ChildProcess holder([&] {
    Handle h;
    return os_.Open(Path("A.DAT"), ShareMode::kCompatibility, &h) == kDosOk ? 0 : 1;
  });
  holder.WaitReady();
  Handle h;
  // Another program's compatibility open blocks both modes here, and rename and delete as well.
  EXPECT_EQ(os_.Open(Path("A.DAT"), ShareMode::kCompatibility, &h), kDosSharingViolation);
  EXPECT_EQ(os_.Open(Path("A.DAT"), ShareMode::kDenyNone, &h), kDosSharingViolation);
  EXPECT_EQ(os_.Rename(Path("A.DAT"), Path("B.DAT")), kDosAccessDenied);
  EXPECT_EQ(os_.Delete(Path("A.DAT")), kDosAccessDenied);
  holder.Release();
  EXPECT_EQ(holder.Wait(), 0);
  ASSERT_EQ(os_.Open(Path("A.DAT"), ShareMode::kCompatibility, &h), kDosOk);
  os_.Close(h);
}

TEST_F(PosixPlatformTest, SharedOpensCoexistAcrossPrograms) {
  WriteWholeFile(Path("A.DAT"), "data");
  ChildProcess holder([&] {
    Handle h;
    return os_.Open(Path("A.DAT"), ShareMode::kDenyNone, &h) == kDosOk ? 0 : 1;
  });
  holder.WaitReady();
  Handle h;
  EXPECT_EQ(os_.Open(Path("A.DAT"), ShareMode::kDenyNone, &h), kDosOk);
  os_.Close(h);
  // Deny-none opens held elsewhere still keep a compatibility open out.
  EXPECT_EQ(os_.Open(Path("A.DAT"), ShareMode::kCompatibility, &h), kDosSharingViolation);
  holder.Release();
  EXPECT_EQ(holder.Wait(), 0);
}

TEST_F(PosixPlatformTest, ByteRangeLockOfAnotherProgramIsExclusiveAndMandatory) {
  WriteWholeFile(Path("D.DIA"), std::string(100, 'z'));
  ChildProcess holder([&] {
    Handle h;
    if (os_.Open(Path("D.DIA"), ShareMode::kDenyNone, &h) != kDosOk) return 1;
    // The holder locks bytes 10 through 14.
    return os_.LockRegion(h, 10, 5) == kDosOk ? 0 : 2;
  });
  holder.WaitReady();
  Handle h;
  ASSERT_EQ(os_.Open(Path("D.DIA"), ShareMode::kDenyNone, &h), kDosOk);
  EXPECT_EQ(os_.LockRegion(h, 12, 1), kDosLockViolation);
  // Bytes 0 through 10 touch byte 10 of the held range, so the lock fails.
  EXPECT_EQ(os_.LockRegion(h, 0, 11), kDosLockViolation);
  EXPECT_EQ(os_.LockRegion(h, 15, 5), kDosOk);  // next to it, not over it
  int64_t position;
  uint32_t actual;
  char buffer[8];
  ASSERT_EQ(os_.Seek(h, 8, SeekOrigin::kStart, &position), kDosOk);
  // Bytes 8 to 11 overlap the held byte 10, so the whole read fails rather than returning the
  // first two bytes.
  EXPECT_EQ(os_.Read(h, buffer, 4, &actual), kDosLockViolation);
  ASSERT_EQ(os_.Seek(h, 14, SeekOrigin::kStart, &position), kDosOk);
  // The write covers bytes 14 to 16 and so overlaps byte 14.
  EXPECT_EQ(os_.Write(h, "abc", 3, &actual), kDosLockViolation);
  ASSERT_EQ(os_.Seek(h, 0, SeekOrigin::kStart, &position), kDosOk);
  // Bytes 0 to 7 lie below the held range, so a full read succeeds.
  EXPECT_EQ(os_.Read(h, buffer, 8, &actual), kDosOk);
  EXPECT_EQ(actual, 8u);
  EXPECT_EQ(os_.ReadAt(h, 8, buffer, 4, &actual), kDosLockViolation);
  EXPECT_EQ(os_.WriteAt(h, 14, "abc", 3, &actual), kDosLockViolation);
  Platform::WritePiece over_lock[] = {{0, "ok", 2}, {11, "no", 2}};
  uint32_t done[2] = {};
  uint16_t results[2] = {};
  // Each piece gets its own code: "ok" at 0 is written and "no" at 11 is refused, and the call as
  // a whole reports the violation.
  EXPECT_EQ(os_.WriteMany(h, over_lock, 2, done, results), kDosLockViolation);
  EXPECT_EQ(results[0], kDosOk);
  EXPECT_EQ(results[1], kDosLockViolation);
  // Our own lock does not stop our own transfers.
  ASSERT_EQ(os_.Seek(h, 15, SeekOrigin::kStart, &position), kDosOk);
  // Bytes 15 to 17 lie inside this handle's own lock from offset 15, outside the holder's range.
  EXPECT_EQ(os_.Write(h, "abc", 3, &actual), kDosOk);
  holder.Release();
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(os_.LockRegion(h, 10, 5), kDosOk);  // the holder's lock died with it
  os_.Close(h);
}

TEST_F(PosixPlatformTest, LockEndsWithItsHandleWhileAnotherHandleStaysOpen) {
  WriteWholeFile(Path("D.DIA"), std::string(100, 'z'));
  Handle first, second;
  ASSERT_EQ(os_.Open(Path("D.DIA"), ShareMode::kDenyNone, &first), kDosOk);
  ASSERT_EQ(os_.Open(Path("D.DIA"), ShareMode::kDenyNone, &second), kDosOk);
  ASSERT_EQ(os_.LockRegion(first, 0, 10), kDosOk);
  // Another handle of the same program is another owner, as under DOS.
  EXPECT_EQ(os_.LockRegion(second, 5, 1), kDosLockViolation);
  // Each call forks a fresh probe that returns 0 only if it can open and lock bytes 0 through 9.
  auto other_program_can_lock = [&] {
    ChildProcess probe([&] {
      Handle h;
      if (os_.Open(Path("D.DIA"), ShareMode::kDenyNone, &h) != kDosOk) return 2;
      return os_.LockRegion(h, 0, 10) == kDosOk ? 0 : 1;
    });
    return probe.Wait() == 0;
  };
  EXPECT_FALSE(other_program_can_lock());
  // Closing the locking handle frees its lock while the second handle of the same file stays open.
  ASSERT_EQ(os_.Close(first), kDosOk);
  EXPECT_TRUE(other_program_can_lock());
  // With first closed, the second handle can now take the range it was refused before.
  EXPECT_EQ(os_.LockRegion(second, 0, 10), kDosOk);
  os_.Close(second);
}

TEST_F(PosixPlatformTest, DuplicateHandleSharesThePosition) {
  Handle h, dup;
  ASSERT_EQ(os_.Create(Path("A.DAT"), &h), kDosOk);
  // The duplicate is forced to disk and closed before use, and the original must stay usable.
  ASSERT_EQ(os_.Duplicate(h, &dup), kDosOk);
  ASSERT_EQ(os_.ForceToDisk(dup), kDosOk);
  ASSERT_EQ(os_.Close(dup), kDosOk);
  uint32_t actual;
  // Closing the duplicate did not close h, so writing through it still succeeds.
  EXPECT_EQ(os_.Write(h, "ok", 2, &actual), kDosOk);
  ASSERT_EQ(os_.Close(h), kDosOk);
  // Duplicating a closed handle is refused as an invalid handle.
  EXPECT_EQ(os_.Duplicate(h, &dup), kDosInvalidHandle);
}

TEST_F(PosixPlatformTest, AttributesTellDirectoriesAndReadOnlyFiles) {
  WriteWholeFile(Path("R.DAT"), "r");
  uint16_t attributes = 0;
  ASSERT_EQ(os_.GetAttributes(Path("R.DAT"), &attributes), kDosOk);
  EXPECT_EQ(attributes & kAttrDirectory, 0);
  EXPECT_EQ(os_.GetAttributes(dir_.path(), &attributes), kDosOk);
  EXPECT_NE(attributes & kAttrDirectory, 0);
  Handle h;
  // A directory cannot be opened as a file; the open is refused with kDosAccessDenied.
  EXPECT_EQ(os_.Open(dir_.path(), ShareMode::kCompatibility, &h), kDosAccessDenied);
  EXPECT_EQ(os_.SetAttributes(Path("R.DAT"), kAttrShareable), kDosOk);
  // Read-only: no writing, no new create, no delete, whoever runs the program.
  ASSERT_EQ(os_.SetAttributes(Path("R.DAT"), kAttrReadOnly), kDosOk);
  ASSERT_EQ(os_.GetAttributes(Path("R.DAT"), &attributes), kDosOk);
  EXPECT_NE(attributes & kAttrReadOnly, 0);
  EXPECT_EQ(os_.Open(Path("R.DAT"), ShareMode::kCompatibility, &h), kDosAccessDenied);
  EXPECT_EQ(os_.Create(Path("R.DAT"), &h), kDosAccessDenied);
  EXPECT_EQ(os_.Delete(Path("R.DAT")), kDosAccessDenied);
  // The read-only attribute still allows OpenReadOnly, and the contents stay "r".
  ASSERT_EQ(os_.OpenReadOnly(Path("R.DAT"), &h), kDosOk);
  os_.Close(h);
  EXPECT_EQ(ReadWholeFile(Path("R.DAT")), "r");
  // Setting 0 clears the read-only attribute, so delete works again.
  ASSERT_EQ(os_.SetAttributes(Path("R.DAT"), 0), kDosOk);
  EXPECT_EQ(os_.Delete(Path("R.DAT")), kDosOk);
}

// Counts days with 1 January 1900 as day 0.
TEST(DayNumberTest, CountsFromFirstJanuary1900) {
  EXPECT_EQ(DayNumber(1900, 1, 1), 0);
  // January has 31 days and February 1900 has 28, so 1 March is day 59.
  EXPECT_EQ(DayNumber(1900, 3, 1), 59);  // 1900 is no leap year
  // Eighty years of 365 days give 29200, plus 19 leap days from 1904 to 1976, for 29219.
  EXPECT_EQ(DayNumber(1980, 1, 1), 29219);
  // A hundred years give 36500 plus 24 leap days from 1904 to 1996; 1 January 2000 is 36524, so
  // the day before is 36523.
  EXPECT_EQ(DayNumber(1999, 12, 31), 36523);
  EXPECT_EQ(DayNumber(2078, 12, 31), 65378);
}

TEST(ClockTest, NowIsAPlausibleMoment) {
  DateTime now = PosixOs().Now();
  EXPECT_GE(now.year, 2020);
  EXPECT_LE(now.hundredths, 99);
  // The test expects the machine name to be exactly 15 characters long.
  EXPECT_EQ(PosixOs().MachineName().size(), 15u);
  EXPECT_FALSE(PosixOs().OwnPath().empty());
}

// Points at whichever log the current process fills, since exit procedures are plain functions
// without arguments.
std::string* exit_log = nullptr;
void First() {
  *exit_log += "1";
}
void Second() {
  *exit_log += "2";
}
void Halting() {
  *exit_log += "H";
  HaltProgram(3);  // a halt from inside the chain does not run anything twice
}

TEST(ExitChainTest, RunsInReverseOrderExactlyOnceAtEveryEnd) {
  std::string log;
  exit_log = &log;
  RegisterExitProcedure(First);
  RegisterExitProcedure(Second);
  // The chain runs in reverse order of registration, and the second run finds nothing left to run,
  // so the log stays "21".
  RunExitProcedures();
  RunExitProcedures();
  EXPECT_EQ(log, "21");

  // A halt with a code runs the chain in a real process and ends it with that code.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The child registers First, Halting and Second; halting with 7 runs Second, then Halting, whose
  // own halt with 3 finishes the chain with First and ends the process with 3.
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string child_log;
    exit_log = &child_log;
    RegisterExitProcedure(First);
    RegisterExitProcedure(Halting);
    RegisterExitProcedure(Second);
    // Report what ran through the pipe once the process really ends.
    static int out_fd = pipe_fds[1];
    static std::string* log_ptr = &child_log;
    // The atexit handler sends the log once the process really ends, after the chain has run.
    std::atexit([] {
      ssize_t n = ::write(out_fd, log_ptr->data(), log_ptr->size());
      (void)n;
    });
    HaltProgram(7);
  }
  ::close(pipe_fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  char buffer[16] = {};
  ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
  ::close(pipe_fds[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);  // the halt inside the chain decided the code
  // A failed or empty read counts as an empty log rather than a negative length.
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "2H1");
}

}  // namespace
}  // namespace dorvik::platform
