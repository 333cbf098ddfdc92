// The files of a conversion and a merge, byte for byte. A source of 10 000 made-up
// contacts (fixed seed) is converted plain (A) and in save mode (S), and both are merged
// into a new master (M); every file's SHA-256 must equal the digest recorded when these
// files were known to be what the original programs write. Work on speed (I/O, the page
// pool, write-back) must leave every digest as it stands: a changed digest is a changed
// file format, never an acceptable side effect.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "testing/made_up_contacts.h"

namespace {

namespace fs = std::filesystem;

std::string Quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

int RunIn(const std::string& dir, const std::string& command) {
  std::string line = "cd " + Quote(dir) + " && " + command + " >>run.log 2>&1";
  // The test runs programs it built, through a shell, with paths it quoted itself.
  return std::system(line.c_str());  // NOLINT(cert-env33-c)
}

// The SHA-256 of every file in dir by name (sha256sum of coreutils).
std::map<std::string, std::string> Digests(const std::string& dir) {
  std::map<std::string, std::string> digests;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.size() < 4 || name.find(".log") != std::string::npos) continue;
    if (name.find(".csv") != std::string::npos) continue;
    std::string command = "sha256sum " + Quote(entry.path().string());
    std::FILE* pipe = ::popen(command.c_str(), "r");  // NOLINT(cert-env33-c)
    char digest[65] = {};
    if (pipe != nullptr && std::fread(digest, 1, 64, pipe) == 64) digests[name] = digest;
    if (pipe != nullptr) ::pclose(pipe);
  }
  return digests;
}

TEST(FileIdentity, ConversionsAndMergeKeepEveryByte) {
  std::string dir = fs::temp_directory_path() / ("file_identity." + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const int n = 10000;
  ASSERT_TRUE(
      dorvik::testing::WriteMadeUpContactsCsv(dir + "/SRC.csv", n, dorvik::testing::MadeUpSeed(n)));
  ASSERT_EQ(RunIn(dir, Quote(DORVIK_NUBRIX_PATH) + " make SRC SRC.csv"), 0);
  ASSERT_EQ(RunIn(dir, Quote(DORVIK_ZEMTRO_PATH) + " SRC A"), 0);
  ASSERT_EQ(RunIn(dir, Quote(DORVIK_ZEMTRO_PATH) + " SRC S /S"), 0);
  ASSERT_EQ(RunIn(dir, Quote(DORVIK_PALQUIN_PATH) + " M A S"), 0);

  const std::map<std::string, std::string> expected = {
      {"SRC.DAT", "665486cfea15e24eb97ff5c21c4a7cc41e8a65d417738e074587d6b94874ccaf"},
      {"SRC.IXN", "5d0ba16ab7d0f50b93b17e97ce4ac4cbb4750a41348f31df00c6777de745a652"},
      {"A.DAT", "61d25dbb3ead8ed04fb725d72de8fb0b57b254903eeed32512815aff503e5d85"},
      {"A.IX", "2f80aefd5b7152c4f952e3389d8b7f14fef0da4fcd481b3c44b8af11b640ed6b"},
      {"S.DAT", "61d25dbb3ead8ed04fb725d72de8fb0b57b254903eeed32512815aff503e5d85"},
      {"S.IX", "964353105c178b87d0057f230b925b162c0d664b2c8675927a8bda49a9cc217e"},
      {"M.DAT", "87fc957ac0fff320adf21556ea2e2cbf7265f316545625a8da30bad05a2eb71d"},
      {"M.IX", "a3ba4435fa02e0df8149c41c2075e104e28c8643b2d79964f59699c3a41d2085"},
  };
  EXPECT_EQ(Digests(dir), expected);
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
