#include "contacts/pool_setting.h"

#include "gtest/gtest.h"

namespace dorvik {
namespace {

TEST(PoolSettingTest, WholeMebibytesFromOneToTheMostThePoolCounts) {
  struct Case {
    std::optional<std::string> text;
    std::optional<int> mb;
    bool problem;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false},
      {std::string(), std::nullopt, false},
      {"1", 1, false},
      {"64", 64, false},
      {"76", 76, false},
      {"77", std::nullopt, true},
      {"0", std::nullopt, true},
      {"-4", std::nullopt, true},
      {"8.5", std::nullopt, true},
      {"8M", std::nullopt, true},
      {" 8", std::nullopt, true},
      {"99999999999", std::nullopt, true},
  };
  for (const Case& c : cases) {
    std::string problem;
    EXPECT_EQ(PoolSettingMb(c.text, &problem), c.mb) << c.text.value_or("(unset)");
    EXPECT_EQ(!problem.empty(), c.problem) << c.text.value_or("(unset)");
    if (c.problem) {
      EXPECT_NE(problem.find("DORVIK_POOL_MB=" + *c.text + ": "), std::string::npos) << problem;
    }
  }
}

// The figure gives, under the contact layer's rule (8 buffers of 2456 bytes for every
// started 153 600 bytes of free heap), a pool of the size asked for, to within 8 buffers.
TEST(PoolSettingTest, TheFigureGivesAPoolOfTheSizeAskedFor) {
  for (int mb : {1, 8, 32, 76}) {
    int64_t figure = MemoryFigureForPool(mb);
    int64_t buffers = (figure / 153600 + 1) * 8;
    int64_t wanted = int64_t{mb} * 1024 * 1024 / 2456;
    EXPECT_GE(buffers, wanted) << mb;
    EXPECT_LT(buffers, wanted + 8) << mb;
    EXPECT_LT(buffers, 32767) << mb;
  }
}

}  // namespace
}  // namespace dorvik
