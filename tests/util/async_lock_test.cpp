#include "util/async_lock.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace asio = boost::asio;

namespace nimbrel {
namespace {

// Takes the turn, holds it across a real wait (so the others queue), and
// logs both ends; with `fail`, leaves by an exception while holding it.
asio::awaitable<void> turn(AsyncLock& lock, std::vector<std::string>& log, int id,
                           bool fail = false) {
  auto guard = co_await lock.lock();
  log.push_back("start " + std::to_string(id));
  asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
  co_await hold.async_wait(asio::use_awaitable);
  if (fail) throw std::runtime_error("failed while holding the turn");
  log.push_back("end " + std::to_string(id));
}

TEST(AsyncLockTest, TurnsAreTakenOneAtATimeInArrivalOrderAndSurviveAFailure) {
  asio::io_context io;
  AsyncLock lock;
  std::vector<std::string> log;
  asio::co_spawn(io, turn(lock, log, 1), asio::detached);
  asio::co_spawn(io, turn(lock, log, 2, true), asio::detached);
  asio::co_spawn(io, turn(lock, log, 3), asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"start 1", "end 1", "start 2", "start 3", "end 3"}));
}

TEST(AsyncLockTest, CancelledWaiterLeavesTheQueueAndOthersGoOn) {
  asio::io_context io;
  AsyncLock lock;
  std::vector<std::string> log;
  asio::cancellation_signal cancel_second;
  bool second_aborted = false;
  asio::co_spawn(io, turn(lock, log, 1), asio::detached);
  asio::co_spawn(io, turn(lock, log, 2),
                 asio::bind_cancellation_slot(cancel_second.slot(), [&](std::exception_ptr e) {
                   second_aborted = e != nullptr;
                 }));
  asio::co_spawn(io, turn(lock, log, 3), asio::detached);
  asio::post(io, [&] { cancel_second.emit(asio::cancellation_type::terminal); });
  io.run();
  EXPECT_TRUE(second_aborted);
  EXPECT_EQ(log, (std::vector<std::string>{"start 1", "end 1", "start 3", "end 3"}));
}

}  // namespace
}  // namespace nimbrel
