#include "apps/converter/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "platform/test_support.h"
#include "source/source_database.h"
#include "source/status.h"
#include "source/test_fixture.h"

namespace dorvik {
namespace {

using testing_support::ReadWholeFile;
using testing_support::TempDir;
using testing_support::WriteWholeFile;

ConverterCommandLine Read(std::vector<std::string> parameters) {
  return ReadConverterCommandLine(parameters);
}

TEST(ConverterCommandLineTest, UsageWhenAskedOrWithoutContactDatabase) {
  EXPECT_TRUE(Read({}).usage);
  EXPECT_TRUE(Read({"CUST"}).usage);
  EXPECT_TRUE(Read({"?"}).usage);
  EXPECT_TRUE(Read({"?", "OUT", "/S"}).usage);
  EXPECT_TRUE(Read({"CUST", ""}).usage);
  EXPECT_FALSE(Read({"??", "OUT"}).usage);
  EXPECT_FALSE(Read({"CUST", "OUT"}).usage);
}

TEST(ConverterCommandLineTest, NamesLoseTheExtensionOfTheirLastComponent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\DATA\\X.DAT", "C:\\DATA\\X"},
      {"C:X.Y.Z", "C:X.Y.Z"},
      {"C:X.Y.IXN", "C:X.Y"},
      {"backup.2024-01", "backup.2024-01"},
      {"backup.2024-01.dat", "backup.2024-01"},
      {"cust.", "cust"},
      {"X", "X"},
      {"cust", "cust"},
      {"C:\\DIR.OLD\\CUST", "C:\\DIR.OLD\\CUST"},
      {"../data.d/cust.dat", "../data.d/cust"},
      {"/srv/dorvik/Master Contacts.DAT", "/srv/dorvik/Master Contacts"},
      {"dir\\sub/cust.x", "dir\\sub/cust.x"},
      {"dir\\sub/cust.Dia", "dir\\sub/cust"},
  };
  for (const auto& [given, name] : cases) EXPECT_EQ(NameWithoutExtension(given), name) << given;

  // Names are never cut to a length.
  const std::string deep = "/" + std::string(300, 'd') + "/" + std::string(200, 'n');
  EXPECT_EQ(NameWithoutExtension(deep + ".DAT"), deep);

  ConverterCommandLine line = Read({"C:\\DATA\\CUST.DAT", "./out/Contacts.dat"});
  EXPECT_EQ(line.source_name, "C:\\DATA\\CUST");
  EXPECT_EQ(line.contact_name, "./out/Contacts");
  line = Read({"cust", "out"});
  EXPECT_EQ(line.source_name, "cust") << "shown as given";
}

// On Linux Exports/ and EXPORTS/, or cust.DAT and CUST.DAT, are different files. The
// source is opened under its name as given, with the reader's own extensions in place of
// the one given; the other database is not read, and its record 0 is not rewritten by the
// close. A name that does not exist as given is still found without regard to case.
TEST(ConverterCommandLineTest, SourceIsOpenedUnderItsNameAsGiven) {
  using source_testing::DataRecord;
  using source_testing::HeaderRecord;
  using source_testing::Page;
  TempDir dir;
  // A database of one record tagged with its own name; record 0 of both files carries
  // bytes after the header that a close would replace by zeros.
  auto make = [&](const std::string& name, const std::string& data_extension,
                  const std::string& index_extension) {
    std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
    WriteWholeFile(dir / (name + data_extension),
                   HeaderRecord(-1, 0, 0, 251, 251, 'd') + DataRecord(name));
    WriteWholeFile(dir / (name + index_extension),
                   HeaderRecord(0, 0, 1, 2045, 2045, 'i') + Page(0, {{1, 0, "K"}}));
  };
  make("Exports/cust", ".dat", ".ixn");
  make("EXPORTS/CUST", ".DAT", ".IXN");
  make("cust", ".DAT", ".IXN");
  make("CUST", ".DAT", ".IXN");
  make("Other/Cust", ".Dat", ".Ixn");
  const std::map<std::string, std::string> before = {
      {"EXPORTS/CUST.DAT", ReadWholeFile(dir / "EXPORTS/CUST.DAT")},
      {"EXPORTS/CUST.IXN", ReadWholeFile(dir / "EXPORTS/CUST.IXN")},
      {"CUST.DAT", ReadWholeFile(dir / "CUST.DAT")},
      {"CUST.IXN", ReadWholeFile(dir / "CUST.IXN")},
  };

  SourceFatalHook = [] {
    std::fprintf(stderr, "unexpected fatal source error %d\n", SourceError);
    std::_Exit(86);
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Exports/cust.dat", "Exports/cust"},
      {"cust.DAT", "cust"},
      {"other/CUST.Ixn", "Other/Cust"},
  };
  for (const auto& [parameter, read] : cases) {
    SCOPED_TRACE(parameter);
    ConverterCommandLine line = Read({dir / parameter, "out"});
    ASSERT_TRUE(OpenSourceDatabase(SourceOpenName(line.source_name)));
    SourceRecordBuffer record{};
    ASSERT_TRUE(ReadNextSource(record));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&record[5]), record[4]), read);
    CloseSourceDatabase();
  }
  SourceFatalHook = nullptr;
  for (const auto& [name, bytes] : before) {
    EXPECT_TRUE(ReadWholeFile(dir / name) == bytes) << name << " was changed";
  }
}

TEST(ConverterCommandLineTest, AutoSaveSwitch) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/S", true}, {"/s", true},  {"-S", true},   {"-s", true}, {"/Sxyz", true}, {"/SAVE", true},
      {"S", false}, {"/X", false}, {"--S", false}, {"/", false}, {"", false},     {"s/", false},
  };
  for (const auto& [parameter, on] : cases) {
    EXPECT_EQ(AutoSaveSwitch(parameter), on) << parameter;
    if (on) {
      EXPECT_TRUE(Read({"IN", "OUT", parameter}).auto_save) << parameter;
    }
  }
  EXPECT_TRUE(AutoSaveSwitch("--save"));
  EXPECT_FALSE(Read({"IN", "OUT"}).auto_save);
}

// A mistake on the command line is never run as if nothing were wrong: it gives the
// usage text (and exit code 1), before any file is opened.
TEST(ConverterCommandLineTest, UnknownArgumentsGiveTheUsageText) {
  const std::vector<std::vector<std::string>> mistakes = {
      {"IN", "OUT", "--savex"}, {"IN", "OUT", "S"},    {"IN", "OUT", "/X"},
      {"IN", "OUT", "/S", "x"}, {"--help", "SAMPLEX"}, {"IN", "-o"},
      {"-x", "OUT", "/S"},      {"IN", "OUT", "--S"},  {"IN", "OUT", "/S", "/S"},
  };
  for (const auto& parameters : mistakes) {
    EXPECT_TRUE(Read(parameters).usage) << parameters[0] << " " << parameters[1];
  }
  for (const char* save : {"/S", "-s", "--save", "/SAVE"}) {
    const ConverterCommandLine line = Read({"IN", "OUT", save});
    EXPECT_FALSE(line.usage) << save;
    EXPECT_TRUE(line.auto_save) << save;
  }
}

TEST(ConverterCommandLineTest, UsageTextBytes) {
  EXPECT_EQ(UsageText(),
            "Command line syntax error.  Consult ZEMTRO manual for\n"
            "instructions on using program.  Briefly, correct syntax\n"
            "is:    \"JOSTEL  nubrixfile  outputfile  [/S]\"\n"
            "\n");
}

}  // namespace
}  // namespace dorvik
