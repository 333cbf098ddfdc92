#include "apps/converter/command_line.h"

#include <vector>

#include "gtest/gtest.h"

namespace dorvik {
namespace {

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
      {"C:X.Y.Z", "C:X"},
      {"X", "X"},
      {"cust", "cust"},
      {"C:\\DIR.OLD\\CUST", "C:\\DIR.OLD\\CUST"},
      {"../data.d/cust.dat", "../data.d/cust"},
      {"/srv/dorvik/Master Contacts.DAT", "/srv/dorvik/Master Contacts"},
      {"dir\\sub/cust.x", "dir\\sub/cust"},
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
  EXPECT_EQ(SourceOpenName(line.source_name), "CUST") << "opened upper-cased";
  EXPECT_EQ(SourceOpenName("/home/ana/d\xC3\xA9j\xC3\xA0/cust"),
            "/HOME/ANA/D\xC3\xA9J\xC3\xA0/CUST");
}

TEST(ConverterCommandLineTest, AutoSaveSwitch) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/S", true}, {"/s", true},  {"-S", true},   {"-s", true}, {"/Sxyz", true}, {"/SAVE", true},
      {"S", false}, {"/X", false}, {"--S", false}, {"/", false}, {"", false},     {"s/", false},
  };
  for (const auto& [parameter, on] : cases) {
    EXPECT_EQ(AutoSaveSwitch(parameter), on) << parameter;
    EXPECT_EQ(Read({"IN", "OUT", parameter, "ignored"}).auto_save, on) << parameter;
  }
  EXPECT_FALSE(Read({"IN", "OUT"}).auto_save);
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
