#include "docker_ops/terminal_limit.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimbrel::docker_ops {
namespace {

TEST(TerminalLimitTest, RefusesPastCapacityAndAReleasedLeaseMakesRoom) {
  ShutdownRoster roster;
  TerminalLimit limit(2, roster);
  auto first = limit.try_open();
  auto second = limit.try_open();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(limit.open(), 2U);
  EXPECT_FALSE(limit.try_open());
  first.reset();
  EXPECT_EQ(limit.open(), 1U);
  EXPECT_TRUE(limit.try_open());  // given back at once: a temporary
  EXPECT_EQ(limit.open(), 1U);
  EXPECT_EQ(roster.size(), 1U) << "a closed terminal is still on the roster";
}

TEST(TerminalLimitTest, ShutDownAsksEveryOpenTerminalOnceAndRefusesNewOnes) {
  ShutdownRoster roster;
  TerminalLimit limit(8, roster);
  std::vector<int> asked;
  auto first = limit.try_open();
  auto second = limit.try_open();
  auto third = limit.try_open();
  auto fourth = limit.try_open();
  first->set_stopper([&] { asked.push_back(1); });
  third->set_stopper([&] { asked.push_back(3); });
  second.reset();  // ended before the shutdown: not asked
  roster.stop();
  roster.stop();
  EXPECT_EQ(asked, (std::vector<int>{1, 3}));
  // Opened before the stop, its terminal only now begins: asked at once.
  fourth->set_stopper([&] { asked.push_back(4); });
  EXPECT_EQ(asked, (std::vector<int>{1, 3, 4}));
  EXPECT_FALSE(limit.try_open());
  EXPECT_TRUE(limit.shutting_down());
}

}  // namespace
}  // namespace nimbrel::docker_ops
