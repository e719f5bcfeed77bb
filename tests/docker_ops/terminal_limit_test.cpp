#include "docker_ops/terminal_limit.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimbrel::docker_ops {
namespace {

TEST(TerminalLimitTest, RefusesPastCapacityAndAReleasedLeaseMakesRoom) {
  TerminalLimit limit(2);
  auto first = limit.try_open();
  auto second = limit.try_open();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(limit.open(), 2U);
  EXPECT_FALSE(limit.try_open());
  first.reset();
  EXPECT_EQ(limit.open(), 1U);
  EXPECT_TRUE(limit.try_open());  // given back at once: a temporary
  EXPECT_EQ(limit.open(), 1U);
}

TEST(TerminalLimitTest, ShutDownAsksEveryOpenSessionAndRefusesNewOnes) {
  TerminalLimit limit(8);
  std::vector<int> asked;
  auto first = limit.try_open();
  auto second = limit.try_open();
  auto third = limit.try_open();
  first->set_stopper([&](bool force) { asked.push_back(force ? 11 : 1); });
  third->set_stopper([&](bool force) { asked.push_back(force ? 13 : 3); });
  second.reset();  // ended before the shutdown: not asked
  limit.shut_down(false);
  limit.shut_down(true);
  EXPECT_EQ(asked, (std::vector<int>{1, 3, 11, 13}));
  EXPECT_FALSE(limit.try_open());
}

}  // namespace
}  // namespace nimbrel::docker_ops
