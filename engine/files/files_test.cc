/*
 * Tests the store-file layer: name and extension rules, the DOS error table, pieced and positioned
 * transfers with the resume position, scattered piece writes, kept-back journal appends, commit
 * and file copy. Many tests install a FaultPlatform through ScopedOs, which makes a chosen call
 * fail with a given DOS code, limits disk space and records calls with their sizes and positions;
 * TempDir supplies real files. The file operations return nothing, so each check reads the shared
 * status (StoreOk, StoreError, LastDosError, LastDosFunction) right after the call under test.
 */
#include "engine/files/files.h"

#include <functional>
#include <vector>

#include "engine/base/status.h"
#include "gtest/gtest.h"
#include "platform/fault_platform.h"
#include "platform/heap.h"
#include "platform/test_support.h"

namespace dorvik {
namespace {

using platform::FaultPlatform;
using platform::Op;
using platform::ScopedOs;
using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

// A dot counts only when no separator follows it and the text after it is a suite extension or
// empty: "DIR.X\\FILE" gains ".DAT", while "file.sav" matches SAV in any case and becomes "file."
// plus "DAT".
TEST(StoreNameTest, Extensions) {
  EXPECT_EQ(ForceExtension("C:\\DIR.X\\FILE", "DAT"), "C:\\DIR.X\\FILE.DAT");
  EXPECT_EQ(ForceExtension("/dir.x/FILE", "DAT"), "/dir.x/FILE.DAT");
  EXPECT_EQ(ForceExtension("FILE.DAT", "IX"), "FILE.IX");
  EXPECT_EQ(ForceExtension("file.sav", "DAT"), "file.DAT");
  // Only the suite's own extensions are replaced: any other dot is part of the name.
  EXPECT_EQ(ForceExtension("FILE.OLD", "IX"), "FILE.OLD.IX");
  // "2024-01" is no suite extension, so the whole name stays and ".DAT" is appended; in the next
  // line the last dot, before "Dat", is the one replaced.
  EXPECT_EQ(ForceExtension("backup.2024-01", "DAT"), "backup.2024-01.DAT");
  EXPECT_EQ(ForceExtension("backup.2024-01.Dat", "DIA"), "backup.2024-01.DIA");
  EXPECT_EQ(ForceExtension("FILE.", "DIA"), "FILE.DIA");
  // The last dot, at 7, is followed by a backslash, so both separator kinds end a directory name
  // and nothing is replaced.
  EXPECT_EQ(ForceExtension("dir/sub.d\\FILE", "SAV"), "dir/sub.d\\FILE.SAV");
  size_t dot = 0;
  EXPECT_TRUE(HasExtension("A.B.MSG", &dot));
  EXPECT_EQ(dot, 3u);
  EXPECT_FALSE(HasExtension("A.B.C", &dot));
  EXPECT_FALSE(HasExtension("DIR.X/FILE", &dot));
  EXPECT_FALSE(HasExtension("NOEXT", &dot));
}

TEST(StoreNameTest, SplitAndSpaces) {
  std::string first, second;
  // Inner spaces are kept on Linux: only leading and trailing ones go.
  SplitStoreName("  A B;C ", &first, &second);
  // The string is trimmed to "A B;C", split at the ';', and each part trimmed again.
  EXPECT_EQ(first, "A B");
  EXPECT_EQ(second, "C");
  SplitStoreName("AB", &first, &second);
  EXPECT_EQ(first, "AB");
  EXPECT_EQ(second, "AB");
  std::string name = "   ";
  RemoveSpaces(name);
  EXPECT_EQ(name, "");

  // The first split gives "data/CUST" and "index/CUSTIX;ignored"; that second part is split once
  // more and only "index/CUSTIX" becomes the index, while data, dialog, saved and log all come
  // from the first part.
  StoreFileNames names = StoreNames("data/CUST;index/CUSTIX;ignored");
  EXPECT_EQ(names.data, "data/CUST.DAT");
  EXPECT_EQ(names.index, "index/CUSTIX.IX");
  EXPECT_EQ(names.dialog, "data/CUST.DIA");
  EXPECT_EQ(names.saved, "data/CUST.SAV");
  EXPECT_EQ(names.log, "data/CUST.MSG");
  // Without ';' the index comes from the whole name, so X.DAT gives X.IX and X.OLD keeps OLD as
  // part of its name.
  EXPECT_EQ(StoreNames("X.DAT").index, "X.IX");
  EXPECT_EQ(StoreNames("X.OLD").index, "X.OLD.IX");
}

TEST(StoreNameTest, LongNamesAreKeptWhole) {
  StoreFile file;
  std::string name(70, 'N');
  AssignStoreFile(file, name);
  EXPECT_EQ(file.name, name);
  EXPECT_EQ(file.handle, -1);
}

// One row of the DOS translation: an operation failed with a DOS code gives a number.
struct TranslationCase {
  // Label streamed into each failure message to tell the rows apart.
  const char* what;
  Op op;
  uint16_t dos_code;
  int16_t expected;
  uint8_t function;  // LastDosFunction for 10140
};

class TranslationTest : public ::testing::Test {
 protected:
  // A ten-byte A.DAT is written for each test, and file_ names it without opening it.
  void SetUp() override {
    WriteWholeFile(dir_ / "A.DAT", "0123456789");
    AssignStoreFile(file_, dir_ / "A.DAT");
  }
  void Run(const TranslationCase& c) {
    FaultPlatform os;
    ScopedOs scoped(os);
    // Create, open, delete and rename work on names; every other row needs a handle, opened before
    // the fault is set so that this open does not take it.
    bool needs_open =
        c.op != Op::kCreate && c.op != Op::kOpen && c.op != Op::kDelete && c.op != Op::kRename;
    if (needs_open) {
      OpenFile(file_, false);
      ASSERT_TRUE(StoreOk);
    }
    // Cleared so that a value left by an earlier row cannot satisfy the kErrDos checks below.
    LastDosError = 0;
    LastDosFunction = 0;
    // The first c.op call from here returns c.dos_code.
    os.FailNth(c.op, 1, c.dos_code);
    unsigned char buffer[4] = {};
    bool kept = false;
    StoreFile other;
    AssignStoreFile(other, dir_ / "NEW.DAT");
    switch (c.op) {
      case Op::kCreate:
        CreateFile(other);
        break;
      case Op::kOpen:
        OpenFile(file_, false);
        break;
      case Op::kDelete:
        DeleteFile(file_);
        break;
      case Op::kRename:
        RenameFile(file_, dir_ / "B.DAT");
        break;
      case Op::kClose:
        CloseFile(file_);
        break;
      case Op::kSeek:
        SeekFile(file_, 3);
        break;
      case Op::kRead:
        ReadExact(file_, buffer, 4);
        break;
      case Op::kWrite:
        WriteExact(file_, buffer, 4);
        break;
      // Both rows call CommitFile with shared true: a failed duplicate then gives
      // kErrDuplicateHandle instead of the close-and-reopen path, and a failed force is translated
      // under kFnCommit.
      case Op::kDuplicate:  // commit: the duplication of the handle
      case Op::kForce:
        CommitFile(file_, true, &kept);
        break;
      default:
        FAIL();
    }
    EXPECT_FALSE(StoreOk) << c.what;
    EXPECT_EQ(StoreError, c.expected) << c.what;
    if (c.expected == kErrDos) {
      EXPECT_EQ(LastDosError, c.dos_code) << c.what;
      EXPECT_EQ(LastDosFunction, c.function) << c.what;
    }
    // Faults are cleared before the cleanup close, and the handle is set to -1 so the next row
    // starts closed whatever happened here.
    os.ClearFaults();
    if (file_.IsOpen()) CloseFile(file_);
    file_.handle = -1;
  }
  TempDir dir_;
  StoreFile file_;
};

// Rows follow the table in files.h; a code with no entry for its operation must give kErrDos with
// LastDosError and LastDosFunction naming that code and function.
TEST_F(TranslationTest, EveryRowOfTheTable) {
  const TranslationCase cases[] = {
      {"create path", Op::kCreate, 3, kErrCreatePathNotFound, 0},
      {"create files", Op::kCreate, 4, kErrTooManyOpenFiles, 0},
      {"create other", Op::kCreate, 5, kErrDos, kFnCreate},
      {"open missing", Op::kOpen, 2, kErrFileNotFound, 0},
      {"open path", Op::kOpen, 3, kErrFileNotFound, 0},
      {"open files", Op::kOpen, 4, kErrTooManyOpenFiles, 0},
      {"open access", Op::kOpen, 12, kErrAccessDenied, 0},
      {"open shared", Op::kOpen, 32, kErrDos, kFnOpen},
      {"open denied", Op::kOpen, 5, kErrDos, kFnOpen},
      {"delete missing", Op::kDelete, 2, kErrFileNotFound, 0},
      {"delete path", Op::kDelete, 3, kErrFileNotFound, 0},
      {"delete denied", Op::kDelete, 5, kErrDos, kFnDelete},
      {"rename missing", Op::kRename, 2, kErrFileNotFound, 0},
      {"rename path", Op::kRename, 3, kErrFileNotFound, 0},
      {"rename device", Op::kRename, 17, kErrCreatePathNotFound, 0},
      {"rename denied", Op::kRename, 5, kErrDos, kFnRename},
      {"close handle", Op::kClose, 6, kErrInvalidHandle, 0},
      {"close other", Op::kClose, 5, kErrDos, kFnClose},
      {"seek handle", Op::kSeek, 6, kErrInvalidHandle, 0},
      {"seek other", Op::kSeek, 25, kErrDos, kFnSeek},
      {"read handle", Op::kRead, 6, kErrInvalidHandle, 0},
      {"read denied", Op::kRead, 5, kErrDos, kFnRead},
      {"read locked", Op::kRead, 33, kErrDos, kFnRead},
      {"write handle", Op::kWrite, 6, kErrInvalidHandle, 0},
      {"write locked", Op::kWrite, 33, kErrDos, kFnWrite},
      {"commit handle", Op::kForce, 6, kErrInvalidHandle, 0},
      {"commit other", Op::kForce, 5, kErrDos, kFnCommit},
      {"commit duplicate shared", Op::kDuplicate, 4, kErrDuplicateHandle, 0},
  };
  for (const auto& c : cases) Run(c);
}

TEST(FilesTest, ShortReadAndMissingFile) {
  TempDir dir;
  WriteWholeFile(dir / "TEN.DAT", "0123456789");
  StoreFile file;
  AssignStoreFile(file, dir / "TEN.DAT");
  OpenFile(file, false);
  ASSERT_TRUE(StoreOk);
  unsigned char buffer[21];
  // Only ten bytes exist for the 21-byte piece, so ReadAt stops with kErrShortRead; the close that
  // follows resets the status and succeeds.
  ReadAt(file, 0, 21, buffer);
  EXPECT_EQ(StoreError, kErrShortRead);
  CloseFile(file);
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(file.handle, -1);

  StoreFile missing;
  AssignStoreFile(missing, dir / "NONE.DAT");
  OpenFile(missing, false);
  EXPECT_EQ(StoreError, kErrFileNotFound);
  EXPECT_EQ(StoreErrorClass(), 1);
  EXPECT_FALSE(FileExists(missing));
  EXPECT_TRUE(NameExists(dir / "ten.dat"));
}

TEST(FilesTest, TooManyOpenFilesGives9901) {
  FaultPlatform os;
  ScopedOs scoped(os);
  // The injected code decides the open's result although the path does not exist, so the error is
  // kErrTooManyOpenFiles, not file not found.
  os.FailNth(Op::kOpen, 1, platform::kDosTooManyOpenFiles);
  StoreFile file;
  AssignStoreFile(file, "/nonexistent/X.DAT");
  OpenFile(file, true);
  EXPECT_EQ(StoreError, kErrTooManyOpenFiles);
}

TEST(FilesTest, LargeTransfersGoInPiecesOf65520) {
  TempDir dir;
  FaultPlatform os;
  ScopedOs scoped(os);
  StoreFile file;
  AssignStoreFile(file, dir / "BIG.DAT");
  CreateFile(file);
  ASSERT_TRUE(StoreOk);
  std::vector<unsigned char> data(131072);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  os.ResetCounts();
  WriteAt(file, 0, 131072, data.data());
  ASSERT_TRUE(StoreOk);
  // 131072 = 65520 + 65520 + 32, so each direction takes three positioned calls of at most
  // kTransferPiece bytes.
  EXPECT_EQ(os.WriteSizes(), (std::vector<uint32_t>{65520, 65520, 32}));
  std::vector<unsigned char> back(131072);
  ReadAt(file, 0, 131072, back.data());
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(os.ReadSizes(), (std::vector<uint32_t>{65520, 65520, 32}));
  EXPECT_EQ(back, data);
  CloseFile(file);
}

TEST(FilesTest, WriteFillPiecesAndTruncationAtZero) {
  TempDir dir;
  FaultPlatform os;
  ScopedOs scoped(os);
  StoreFile file;
  AssignStoreFile(file, dir / "FILL.DAT");
  CreateFile(file);
  WriteAt(file, 0, 5000, std::vector<unsigned char>(5000, 0xAA).data());
  os.ResetCounts();
  // The 2048 fill bytes go as two kFillPiece writes of 1024, at 100 and 1124.
  WriteFill(file, 100, 2048);
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(os.WriteSizes(), (std::vector<uint32_t>{1024, 1024}));
  os.ResetCounts();
  // A zero count still runs WriteFill's loop once, and WriteAt with count 0 cuts the file at 3000,
  // recorded as one zero-byte write.
  WriteFill(file, 3000, 0);
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(os.WriteSizes(), (std::vector<uint32_t>{0}));
  CloseFile(file);
  std::string bytes = ReadWholeFile(dir / "FILL.DAT");
  // The 5000 bytes were cut to 3000; bytes 100 to 2147 hold the fill, expected here to be zero,
  // and 99 and 2148 just outside it keep 0xAA.
  ASSERT_EQ(bytes.size(), 3000u);
  EXPECT_EQ(bytes.substr(100, 2048), std::string(2048, '\0'));
  EXPECT_EQ(static_cast<unsigned char>(bytes[99]), 0xAA);
  EXPECT_EQ(static_cast<unsigned char>(bytes[2148]), 0xAA);
}

// Positioned transfers do not move the system's file position; a sequential transfer
// after one goes on where a seek and the transfer would have left it, as the journal's
// appends after its cut rely on.
TEST(FilesTest, SequentialTransfersGoOnWhereAPositionedOneEnded) {
  TempDir dir;
  FaultPlatform os;
  ScopedOs scoped(os);
  StoreFile file;
  AssignStoreFile(file, dir / "SEQ.DAT");
  CreateFile(file);
  WriteAt(file, 0, 10, "0123456789");
  // This leaves "0123abc789" with resume 7, so the "de" below lands at 7 and 8 and leaves resume
  // 9.
  WriteAt(file, 4, 3, "abc");
  WriteExact(file, "de", 2);
  unsigned char two[2] = {};
  ReadAt(file, 0, 2, two);
  // ReadAt at 0 for 2 set resume to 2, so this sequential read returns "23".
  ReadExact(file, two, 2);
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(two), 2), "23");
  int32_t size = 0;
  // FileSize sets resume to -1 and leaves the system position at the end, 10, so the "!" below
  // becomes byte 10.
  FileSize(file, &size);
  EXPECT_EQ(size, 10);
  WriteExact(file, "!", 1);  // after the size: at the end
  // The cut leaves "012" and resume 3, so the "+" lands at 3, giving "012+".
  WriteAt(file, 3, 0, nullptr);
  WriteExact(file, "+", 1);  // after a cut: where the file was cut
  CloseFile(file);
  EXPECT_EQ(ReadWholeFile(dir / "SEQ.DAT"), "012+");
}

// Scattered pieces in one call: each piece lands at its position; a full disk cuts a
// piece short and the status is that of the first piece, in the order given, not
// written whole.
TEST(FilesTest, PiecesLandAtTheirPositionsAndAFullDiskIsAShortWrite) {
  TempDir dir;
  FaultPlatform os;
  ScopedOs scoped(os);
  StoreFile file;
  AssignStoreFile(file, dir / "PCS.IX");
  CreateFile(file);
  WriteAt(file, 0, 12, "............");
  // Pieces are given out of position order; each lands at its own offset among the twelve dots.
  const FilePiece pieces[] = {{8, "cc", 2}, {0, "aa", 2}, {4, "bb", 2}};
  std::vector<bool> whole;
  WritePieces(file, pieces, 3, &whole);
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(whole, (std::vector<bool>{true, true, true}));
  // With room for 3 bytes the first piece is whole and the rest short; the second is the first not
  // whole and its code is ok, so the status is kErrShortWrite.
  os.SetDiskSpace(3);
  WritePieces(file, pieces, 3, &whole);
  EXPECT_EQ(StoreError, kErrShortWrite);
  EXPECT_EQ(whole, (std::vector<bool>{true, false, false}));
  os.ClearFaults();
  // The second write fails but the third still goes through, since every piece is attempted; the
  // failing code has no write entry, so it becomes kErrDos under kFnWrite.
  os.FailNth(Op::kWrite, 2, platform::kDosAccessDenied);
  WritePieces(file, pieces, 3, &whole);
  EXPECT_EQ(StoreError, kErrDos);
  EXPECT_EQ(LastDosFunction, kFnWrite);
  EXPECT_EQ(whole, (std::vector<bool>{true, false, true}));
  CloseFile(file);
  EXPECT_EQ(ReadWholeFile(dir / "PCS.IX"), "aa..bb..cc..");
}

// Kept-back appends reach their file in one write, before the next write to any other
// file (the change they protect); a read of the same file writes them first, and one
// failed write of them is tried once more at the next operation.
TEST(FilesTest, KeptBackAppendsGoFirstAndInOneWrite) {
  TempDir dir;
  FaultPlatform os;
  ScopedOs scoped(os);
  StoreFile journal;
  StoreFile data;
  AssignStoreFile(journal, dir / "K.DIA");
  AssignStoreFile(data, dir / "K.DAT");
  CreateFile(journal);
  CreateFile(data);
  WriteAt(journal, 0, 1, "J");
  os.LogFileCalls(true);
  AppendKeptBack(journal, "ab", 2);
  AppendKeptBack(journal, "cd", 2);
  // The kept bytes belong to the journal, so nothing is written before this read of data and no
  // call is logged.
  ReadAt(data, 0, 0, nullptr);  // a read of another file leaves them kept
  EXPECT_TRUE(os.FileCalls().empty());
  // A write to any file first sends the kept "abcd" in one call at the journal's resume 1, then
  // "xyz".
  WriteAt(data, 0, 3, "xyz");
  ASSERT_TRUE(StoreOk);
  ASSERT_EQ(os.FileCalls().size(), 2u);
  EXPECT_EQ(os.FileCalls()[0].bytes, "abcd");
  EXPECT_EQ(os.FileCalls()[0].position, 1);
  EXPECT_EQ(os.FileCalls()[1].bytes, "xyz");
  AppendKeptBack(journal, "ef", 2);
  unsigned char back[7] = {};
  ReadAt(journal, 0, 7, back);
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 7), "Jabcdef");
  os.FailNth(Op::kWrite, 1, platform::kDosAccessDenied);
  AppendKeptBack(journal, "gh", 2);
  // The kept "gh" write fails, so "!" is never written to data and the unwritten bytes stay kept
  // with retrying set.
  WriteAt(data, 3, 1, "!");
  EXPECT_EQ(StoreError, kErrDos);  // the kept write failed: the data write is not made
  // The retry runs before this read of the journal, writing "gh" at 7, where the failed write left
  // resume.
  ReadAt(journal, 7, 2, back);     // tried again before the read
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 2), "gh");
  CloseFile(journal);
  CloseFile(data);
  EXPECT_EQ(ReadWholeFile(dir / "K.DAT"), "xyz");
}

TEST(FilesTest, ShortWriteOnAFullDisk) {
  TempDir dir;
  FaultPlatform os;
  ScopedOs scoped(os);
  StoreFile file;
  AssignStoreFile(file, dir / "FULL.DAT");
  CreateFile(file);
  os.SetDiskSpace(10);
  WriteAt(file, 0, 20, std::string(20, 'x').data());
  EXPECT_EQ(StoreError, kErrShortWrite);
  CloseFile(file);
}

TEST(FilesTest, CommitKeepsTheHandleOrReopensWhenNoneIsSpare) {
  TempDir dir;
  FaultPlatform os;
  ScopedOs scoped(os);
  StoreFile file;
  AssignStoreFile(file, dir / "C.DAT");
  CreateFile(file);
  WriteAt(file, 0, 3, "abc");
  bool kept = false;
  // A spare handle exists, so the duplicate is forced once and closed, and kept is true.
  CommitFile(file, false, &kept);
  ASSERT_TRUE(StoreOk);
  EXPECT_TRUE(kept);
  EXPECT_EQ(os.Calls(Op::kForce), 1);
  // Without a spare handle and not shared, CommitFile closes and reopens the file: kept is false,
  // the file is open and its position is 0.
  os.FailNth(Op::kDuplicate, 1, platform::kDosTooManyOpenFiles);
  CommitFile(file, false, &kept);
  ASSERT_TRUE(StoreOk);
  EXPECT_FALSE(kept);
  EXPECT_TRUE(file.IsOpen());
  unsigned char buffer[3];
  uint32_t actual = 0;
  ReadFile(file, buffer, 3, &actual);  // the position is 0 after the reopening
  EXPECT_EQ(actual, 3u);
  CloseFile(file);
}

TEST(FilesTest, CopyFileCopiesAndCanDeleteTheSource) {
  TempDir dir;
  // 200000 bytes exceed kCopyBufferMax, so the copy takes several read and write rounds; the
  // source is deleted only after both files are closed.
  std::string content(200000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  WriteWholeFile(dir / "S.DAT", content);
  CopyFile(dir / "S.DAT", dir / "D.SAV", true);
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(ReadWholeFile(dir / "D.SAV"), content);
  EXPECT_FALSE(NameExists(dir / "S.DAT"));
}

TEST(FilesTest, CopyFileWithTooLittleHeapFailsAndLeavesNothingOpen) {
  TempDir dir;
  WriteWholeFile(dir / "S.DAT", "source");
  FaultPlatform os;
  ScopedOs scoped(os);
  // 1500 bytes is under kCopyBufferStep, so after the source is opened and the destination created
  // the copy fails with kErrCopyNoHeap, and close_both must close both.
  platform::SetHeapLargestBlockCap(1500);
  CopyFile(dir / "S.DAT", dir / "D.SAV", false);
  platform::SetHeapLargestBlockCap(-1);
  EXPECT_EQ(StoreError, kErrCopyNoHeap);
  EXPECT_EQ(os.Calls(Op::kOpen) + os.Calls(Op::kCreate), os.Calls(Op::kClose));
  // Both files can be opened not shared again: no handle is left behind.
  StoreFile file;
  AssignStoreFile(file, dir / "S.DAT");
  OpenFile(file, false);
  EXPECT_TRUE(StoreOk);
  CloseFile(file);

  // A heap between 2048 and 63488 bytes copies in buffers of whole 2048-byte steps.
  WriteWholeFile(dir / "S.DAT", std::string(10000, 's'));
  // 5000 rounds down to 4096, two whole 2048-byte steps, so the first read asks for 4096.
  platform::SetHeapLargestBlockCap(5000);
  os.ResetCounts();
  CopyFile(dir / "S.DAT", dir / "E.SAV", false);
  platform::SetHeapLargestBlockCap(-1);
  ASSERT_TRUE(StoreOk);
  EXPECT_EQ(os.ReadSizes().front(), 4096u);
  EXPECT_EQ(ReadWholeFile(dir / "E.SAV"), std::string(10000, 's'));
}

TEST(FilesTest, CopyFileReportsTheFailingWriteAfterClosingBoth) {
  TempDir dir;
  WriteWholeFile(dir / "S.DAT", "source");
  FaultPlatform os;
  ScopedOs scoped(os);
  // The first write fails; close_both makes two closes, then restores that write's error and DOS
  // values, which the closes reset, and the delete is never reached, so S.DAT remains.
  os.FailNth(Op::kWrite, 1, platform::kDosAccessDenied);
  CopyFile(dir / "S.DAT", dir / "D.SAV", true);
  EXPECT_EQ(StoreError, kErrDos);
  EXPECT_EQ(LastDosFunction, kFnWrite);
  EXPECT_EQ(os.Calls(Op::kClose), 2);
  EXPECT_TRUE(NameExists(dir / "S.DAT"));
}

}  // namespace
}  // namespace dorvik
