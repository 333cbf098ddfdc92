#include "contacts/key_constants.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/test_support.h"

namespace dorvik {
namespace {

using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

// The block as built, written out from its layout.
const std::vector<uint8_t> kBuiltBlock = {20, 20, 5, 2, 2, 4, 5, 'V', 'o', 'T', 'e', 'Q', 5, 0};

TEST(KeyConstantsTest, BlockAsBuilt) {
  auto block = KeyConstantBlock();
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.end()), kBuiltBlock);
  EXPECT_EQ(KeyCount(), 5);
  EXPECT_EQ(KeyCountMarker(), "VoTeQ");
  const std::vector<int> lengths = {0, 20, 20, 5, 2, 2, 4, 0};
  for (int key = 0; key <= 7; ++key) EXPECT_EQ(KeyLength(key), lengths[key]) << key;
}

// Runs a program and returns what it wrote on standard output, and its exit code.
std::pair<std::string, int> RunProgram(const std::string& path) {
  // The test runs a program it built, through a shell, with a path it quoted itself.
  FILE* pipe = ::popen(("'" + path + "'").c_str(), "r");  // NOLINT(cert-env33-c)
  if (pipe == nullptr) return {"", -1};
  std::string out;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The probe program carries the block; patching the byte after the last marker in a
// copy of the file (as the key-count patcher does) changes the key count it reports.
TEST(KeyConstantsTest, PatchedProgramFileReportsTheNewKeyCount) {
  const std::string probe = KEYCOUNT_PROBE_PATH;
  EXPECT_EQ(RunProgram(probe), std::make_pair(std::string("key count: 5\n"), 0));

  TempDir dir;
  const std::string copy = dir / "keycount_probe";
  std::string bytes = ReadWholeFile(probe);
  const size_t marker = bytes.rfind(KeyCountMarker());
  ASSERT_NE(marker, std::string::npos);
  // The last marker in the file is the one inside the block: the whole block is there.
  ASSERT_GE(marker, kKeyCountMarkerOffset);
  const std::string on_disk = bytes.substr(marker - kKeyCountMarkerOffset, kKeyConstantBlockSize);
  EXPECT_EQ(std::vector<uint8_t>(on_disk.begin(), on_disk.end()), kBuiltBlock);

  bytes[marker + kKeyCountMarkerLength] = 6;
  WriteWholeFile(copy, bytes);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  EXPECT_EQ(RunProgram(copy), std::make_pair(std::string("key count: 6\n"), 0));
}

}  // namespace
}  // namespace dorvik
