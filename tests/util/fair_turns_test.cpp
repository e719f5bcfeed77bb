#include "util/fair_turns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <thread>

namespace asio = boost::asio;

namespace nimbrel {
namespace {

// A turn is due once the work since the last one passes a bound, and a turn
// starts the next budget afresh; a wait the loop completed does too.
TEST(FairTurnsTest, ATurnIsDueOnceTheWorkPassesABound) {
  asio::io_context io;
  FairTurns turns(io.get_executor());
  EXPECT_FALSE(turns.due()) << "no work yet";
  turns.spent(FairTurns::kBytesPerTurn - 1);
  EXPECT_FALSE(turns.due());
  turns.spent(1);
  EXPECT_TRUE(turns.due()) << "the bytes bound";
  turns.polled();
  EXPECT_FALSE(turns.due());
  turns.spent(1);
  std::this_thread::sleep_for(FairTurns::kTimePerTurn * 2);
  EXPECT_TRUE(turns.due()) << "the time bound";
  bool had = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { had = co_await turns.turn(); }, asio::detached);
  io.run();
  EXPECT_TRUE(had);
  EXPECT_FALSE(turns.due());
}

// The loop polls in a turn: a descriptor that became readable before it is
// seen, and its waiter runs, before the work goes on.
TEST(FairTurnsTest, InATurnTheLoopSeesDescriptorsThatBecameReady) {
  asio::io_context io;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  asio::posix::stream_descriptor readable(io, fds[0]);
  bool seen = false;
  readable.async_wait(asio::posix::stream_descriptor::wait_read,
                      [&](const boost::system::error_code& ec) { seen = !ec; });
  bool seen_in_turn = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        FairTurns turns(co_await asio::this_coro::executor);
        EXPECT_EQ(::write(fds[1], "x", 1), 1);
        turns.spent(FairTurns::kBytesPerTurn);
        EXPECT_TRUE(co_await turns.turn());
        seen_in_turn = seen;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(seen_in_turn);
  ::close(fds[1]);
}

}  // namespace
}  // namespace nimbrel
