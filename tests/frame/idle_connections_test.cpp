#include "frame/idle_connections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::frame {
namespace {

// A connection that notes its closing; a busy one refuses to close.
class FakeConnection final : public IdleConnections::Member {
 public:
  FakeConnection(std::string name, std::vector<std::string>& closed, bool busy = false)
      : name_(std::move(name)), closed_(closed), busy_(busy) {}
  bool close_idle() override {
    if (busy_) return false;
    closed_.push_back(name_);
    return true;
  }

 private:
  std::string name_;
  std::vector<std::string>& closed_;
  bool busy_;
};

TEST(IdleConnectionsTest, TheLongestIdleMakesRoomFirst) {
  std::vector<std::string> closed;
  IdleConnections idle;
  FakeConnection a("a", closed), b("b", closed), c("c", closed);
  idle.add(a, 1000);
  idle.add(b, 1000);
  idle.add(c, 1000);
  idle.remove(a);  // a request began on it
  idle.add(a, 1000);  // answered: idle again, now the most recent
  ASSERT_TRUE(idle.close_longest_idle_of(1000));
  ASSERT_TRUE(idle.close_longest_idle());
  ASSERT_TRUE(idle.close_longest_idle_of(1000));
  EXPECT_EQ(closed, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_FALSE(idle.close_longest_idle());
  EXPECT_FALSE(idle.close_longest_idle_of(1000));
}

TEST(IdleConnectionsTest, AUserAtItsCapClosesOnlyItsOwn) {
  std::vector<std::string> closed;
  IdleConnections idle;
  FakeConnection theirs("theirs", closed), unasked("unasked", closed), own("own", closed);
  idle.add(theirs, 2000);
  idle.add(unasked, std::nullopt);  // the service does not ask who calls
  idle.add(own, 1000);
  EXPECT_FALSE(idle.close_longest_idle_of(3000));
  ASSERT_TRUE(idle.close_longest_idle_of(1000));
  EXPECT_FALSE(idle.close_longest_idle_of(1000));
  ASSERT_TRUE(idle.close_longest_idle());  // across users: the longest idle
  EXPECT_EQ(closed, (std::vector<std::string>{"own", "theirs"}));
  idle.remove(unasked);
  idle.remove(unasked);  // not listed: nothing
  EXPECT_FALSE(idle.close_longest_idle());
}

TEST(IdleConnectionsTest, ABusyConnectionIsPassedOverAndTakenOffTheList) {
  std::vector<std::string> closed;
  IdleConnections idle;
  FakeConnection busy("busy", closed, true), next("next", closed), last("last", closed);
  idle.add(busy, 1000);
  idle.add(next, 1000);
  idle.add(last, 1000);
  ASSERT_TRUE(idle.close_longest_idle_of(1000));
  ASSERT_TRUE(idle.close_longest_idle());
  EXPECT_EQ(closed, (std::vector<std::string>{"next", "last"}));
  EXPECT_FALSE(idle.close_longest_idle()) << "the busy one stayed listed";
  idle.remove(busy);
}

}  // namespace
}  // namespace nimbrel::frame
