#include "util/shutdown_roster.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nimbrel {
namespace {

// What happens to one entry, in order.
enum class Step {
  kSetA,      // its stopper becomes one that notes "A"
  kSetB,      // ... one that notes "B"
  kSetEmpty,  // ... an empty one
  kRelease,   // the work ends: the entry is destroyed
  kStop,      // the service stops
};

// Each entry is asked once: when the stop comes if it has a stopper then,
// else as soon as it gets one; never once it has left, never twice.
TEST(ShutdownRosterTest, EachEntryIsAskedOnceWhenTheStopFindsItOrItsFirstStopperAfter) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string asked;
  };
  using enum Step;
  const Case cases[] = {
      {"set, then stopped twice", {kSetA, kStop, kStop}, "A"},
      {"stopped, then set", {kStop, kSetA}, "A"},
      {"replaced before the stop", {kSetA, kSetB, kStop}, "B"},
      {"replaced after it was asked", {kSetA, kStop, kSetB}, "A"},
      {"empty at the stop, set after", {kSetEmpty, kStop, kSetA}, "A"},
      {"never given a stopper", {kStop}, ""},
      {"left before the stop", {kSetA, kRelease, kStop}, ""},
      {"left after it was asked", {kSetA, kStop, kRelease, kStop}, "A"},
      {"no stop", {kSetA, kSetB}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShutdownRoster roster;
    std::string asked;
    std::optional<ShutdownRoster::Entry> entry(roster.enrol());
    for (const Step step : c.steps) {
      switch (step) {
        case kSetA:
          entry->set_stopper([&] { asked += "A"; });
          break;
        case kSetB:
          entry->set_stopper([&] { asked += "B"; });
          break;
        case kSetEmpty:
          entry->set_stopper(nullptr);
          break;
        case kRelease:
          entry.reset();
          break;
        case kStop:
          roster.stop();
          break;
      }
    }
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(roster.size(), entry ? 1U : 0U);
  }
}

// One stop reaches every entry, in the order they enrolled.
TEST(ShutdownRosterTest, StopAsksEveryEntryInTheOrderTheyEnrolled) {
  ShutdownRoster roster;
  std::vector<int> asked;
  std::vector<ShutdownRoster::Entry> entries;
  for (int i = 0; i < 4; ++i) {
    entries.push_back(roster.enrol());
    entries.back().set_stopper([&asked, i] { asked.push_back(i); });
  }
  // A moved entry keeps its place.
  ShutdownRoster::Entry moved = std::move(entries[1]);
  EXPECT_FALSE(roster.stopping());
  roster.stop();
  EXPECT_TRUE(roster.stopping());
  EXPECT_EQ(asked, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(roster.size(), 4U);
}

}  // namespace
}  // namespace nimbrel
