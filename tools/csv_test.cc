/*
 * Tests ParseCsv on a byte order mark, mixed line ends, a skipped empty line, quoted commas,
 * doubled quotes and line ends, and a last row without a line end. It also tests that broken
 * quotes name their line and that CsvValue output parses back unchanged.
 */
#include "tools/csv.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace dorvik {
namespace {

using Values = std::vector<std::string>;

TEST(CsvTest, RowsAndValues) {
  std::vector<CsvRow> rows;
  std::string error;
  ASSERT_TRUE(
      ParseCsv("\xEF\xBB\xBF"
               "a,b,c\r\n"
               "\r\n"
               "\"x, y\",\"say \"\"hi\"\"\", z \n"
               "\"two\nlines\",,\n"
               "last",
               &rows, &error))
      << error;
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].values, (Values{"a", "b", "c"}));
  EXPECT_EQ(rows[1].values, (Values{"x, y", "say \"hi\"", " z "}));
  EXPECT_EQ(rows[1].line, 3);
  EXPECT_EQ(rows[2].values, (Values{"two\nlines", "", ""}));
  EXPECT_EQ(rows[3].values, (Values{"last"}));
  EXPECT_EQ(rows[3].line, 6);
}

TEST(CsvTest, BrokenQuotesNameTheLine) {
  std::vector<CsvRow> rows;
  std::string error;
  EXPECT_FALSE(ParseCsv("a\n\"open,b\nc\n", &rows, &error));
  EXPECT_EQ(error, "line 2: a quoted value has no closing quote");
  EXPECT_FALSE(ParseCsv("a\nb\n\"x\"y,z\n", &rows, &error));
  EXPECT_EQ(error, "line 3: characters after the closing quote of a value");
}

TEST(CsvTest, ValuesAreQuotedOnlyWhenNeeded) {
  EXPECT_EQ(CsvValue("plain text"), "plain text");
  EXPECT_EQ(CsvValue("a,b"), "\"a,b\"");
  EXPECT_EQ(CsvValue("5\" disk"), "\"5\"\" disk\"");
  std::vector<CsvRow> rows;
  std::string error;
  ASSERT_TRUE(ParseCsv(CsvValue("a,\"b\"\nc") + "," + CsvValue("d"), &rows, &error));
  EXPECT_EQ(rows[0].values, (Values{"a,\"b\"\nc", "d"}));
}

}  // namespace
}  // namespace dorvik
