// The simulator's time limit: 10 s as given or by default means a stage's own limit.
#include "simulate.h"

#include <gtest/gtest.h>

namespace zv::vdds {
namespace {

TEST(SimulationOptions, DefaultTimeLimitPerStage) {
  struct Case {
    std::vector<std::string> words;
    uint64_t limit_ms;
  };
  const Case cases[] = {
      {{}, 10000},
      {{"--stage", "3"}, 90000},
      {{"--stage", "3", "--timeout-ms", "10000"}, 90000},
      {{"--stage", "3", "--timeout-ms", "9999"}, 9999},
      {{"--stage", "4", "--timeout-ms", "+0"}, 0},
      {{"--stage", "5"}, 90000},
      {{"--stage", "6"}, 10000},
      {{"--stage", "6", "--fake", "Muet"}, 2000},
      {{"--stage", "6", "--fake", "muet", "--timeout-ms", "10001"}, 10001},
  };
  for (const auto& c : cases) {
    auto o = parse_simulation_options(c.words);
    ASSERT_TRUE(o.ok()) << o.error();
    EXPECT_EQ(o->timeout_ms, c.limit_ms) << ::testing::PrintToString(c.words);
  }
  auto o = parse_simulation_options(
      {"--mmoid", "A", "--birthday", "", "--mmoid", "B", "--stage", "1", "--stage", "+5"});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->stage, 5);  // a repeated option replaces, --mmoid adds
  EXPECT_EQ(o->mmoids, (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(o->birthday.has_value());
}

}  // namespace
}  // namespace zv::vdds
