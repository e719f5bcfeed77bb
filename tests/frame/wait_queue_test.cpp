#include "frame/wait_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace nimbrel::frame {
namespace {

TEST(WaitQueueTest, HoldsItsCapacityAndAReleasedTicketMakesRoomForOne) {
  constexpr std::size_t kCapacity = 5;
  WaitQueue queue(kCapacity);
  std::vector<WaitQueue::Ticket> tickets;
  for (std::size_t i = 0; i < kCapacity; ++i) {
    auto ticket = queue.take_ticket();
    ASSERT_TRUE(ticket.has_value()) << "ticket " << i;
    tickets.push_back(std::move(*ticket));
  }
  EXPECT_FALSE(queue.take_ticket().has_value());
  // A released ticket (also one moved over another) makes room for exactly one.
  tickets.erase(tickets.begin());
  auto again = queue.take_ticket();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(queue.take_ticket().has_value());
  tickets.back() = std::move(*again);
  EXPECT_EQ(queue.tickets_out(), kCapacity - 1);
  tickets.clear();
  EXPECT_EQ(queue.tickets_out(), 0U);
}

}  // namespace
}  // namespace nimbrel::frame
