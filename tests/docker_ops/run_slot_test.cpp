#include "docker_ops/run_slot.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "docker_ops/terminal_limit.h"

namespace asio = boost::asio;

namespace nimbrel::docker_ops {
namespace {

// Each job takes the slot, records its start, holds the slot across a real
// wait (so others get to run and queue), and records its end.
asio::awaitable<void> job(RunSlot& slot, std::vector<std::string>& log, int id) {
  auto lease = co_await slot.acquire();
  log.push_back("start " + std::to_string(id));
  asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await hold.async_wait(asio::use_awaitable);
  log.push_back("end " + std::to_string(id));
}

TEST(RunSlotTest, JobsRunOneAtATimeInArrivalOrder) {
  asio::io_context io;
  ShutdownRoster roster;
  RunSlot slot(roster);
  std::vector<std::string> log;
  for (int id = 1; id <= 4; ++id) asio::co_spawn(io, job(slot, log, id), asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2", "start 3",
                                           "end 3", "start 4", "end 4"}));
  EXPECT_FALSE(slot.busy());
  EXPECT_EQ(slot.waiting(), 0U);
}

TEST(RunSlotTest, CancelledWaiterLeavesTheQueueAndOthersGoOn) {
  asio::io_context io;
  ShutdownRoster roster;
  RunSlot slot(roster);
  std::vector<std::string> log;
  asio::cancellation_signal cancel_second;
  bool second_aborted = false;

  asio::co_spawn(io, job(slot, log, 1), asio::detached);
  asio::co_spawn(io, job(slot, log, 2),
                 asio::bind_cancellation_slot(cancel_second.slot(), [&](std::exception_ptr e) {
                   second_aborted = e != nullptr;
                 }));
  asio::co_spawn(io, job(slot, log, 3), asio::detached);
  // Once all three have started, 2 and 3 are queued behind 1.
  asio::post(io, [&] {
    EXPECT_EQ(slot.waiting(), 2U);
    cancel_second.emit(asio::cancellation_type::terminal);
  });
  io.run();
  EXPECT_TRUE(second_aborted);
  EXPECT_EQ(log, (std::vector<std::string>{"start 1", "end 1", "start 3", "end 3"}));
  EXPECT_FALSE(slot.busy());
}

// The roster's stop fails the waiting and the later callers, asks the holder
// to stop (and only the holder: its stopper goes with its lease), and the
// slot is reported free once the holder lets go.
TEST(RunSlotTest, ShutDownFailsWaitersAndStopsOnlyTheHolder) {
  asio::io_context io;
  ShutdownRoster roster;
  RunSlot slot(roster);
  std::vector<std::string> log;
  int frees = 0;
  slot.on_free([&] { ++frees; });
  asio::steady_timer holding(io, asio::steady_timer::time_point::max());
  const auto holder = [&]() -> asio::awaitable<void> {
    auto lease = co_await slot.acquire();
    lease.set_stopper([&] {
      log.push_back("asked");
      holding.cancel();
    });
    co_await holding.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  const auto outcome = [&](std::string name) {
    return [&log, name](std::exception_ptr e) { log.push_back(name + (e ? " failed" : " done")); };
  };
  asio::co_spawn(io, holder(), outcome("holder"));
  asio::co_spawn(io, job(slot, log, 2), outcome("waiter"));
  asio::post(io, [&] {
    EXPECT_EQ(slot.waiting(), 1U);
    roster.stop();
    asio::co_spawn(io, job(slot, log, 3), outcome("late"));
  });
  io.run();
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"asked", "holder done", "late failed", "waiter failed"}));
  EXPECT_FALSE(slot.busy());
  EXPECT_EQ(frees, 1);
  EXPECT_EQ(roster.size(), 1U) << "only the slot's own place, for its waiters, is left";
}

// A waiter handed the turn in the same moment the stop comes starts nothing:
// its lease is refused, not given a stopper that would be asked too late.
TEST(RunSlotTest, AWaiterGivenTheTurnAsTheStopComesStartsNothing) {
  asio::io_context io;
  ShutdownRoster roster;
  RunSlot slot(roster);
  std::vector<std::string> log;
  std::optional<RunSlot::Lease> held;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { held.emplace(co_await slot.acquire()); },
                 asio::detached);
  bool waiter_failed = false;
  asio::co_spawn(io, job(slot, log, 2),
                 [&](std::exception_ptr e) { waiter_failed = e != nullptr; });
  asio::post(io, [&] {
    ASSERT_EQ(slot.waiting(), 1U);
    held.reset();  // the turn passes to the waiter...
    roster.stop();  // ...and the stop comes before it resumes
  });
  io.run();
  EXPECT_TRUE(waiter_failed);
  EXPECT_TRUE(log.empty()) << log.front();
  EXPECT_FALSE(slot.busy());
}

// The run slot and the terminals share one roster: one stop reaches the
// running command and every open terminal, each once however often it comes,
// and turns away whatever would start after it.
TEST(RunSlotTest, OneStopReachesTheRunAndEveryTerminalOnce) {
  asio::io_context io;
  ShutdownRoster roster;
  RunSlot slot(roster);
  TerminalLimit terminals(8, roster);
  std::vector<std::string> log;
  asio::steady_timer holding(io, asio::steady_timer::time_point::max());
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto lease = co_await slot.acquire();
        lease.set_stopper([&] {
          log.push_back("run");
          holding.cancel();
        });
        co_await holding.async_wait(asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  auto first = terminals.try_open();
  auto second = terminals.try_open();
  first->set_stopper([&] { log.push_back("terminal 1"); });
  second->set_stopper([&] { log.push_back("terminal 2"); });
  bool late_run_failed = false;
  asio::post(io, [&] {
    roster.stop();
    roster.stop();
    asio::co_spawn(io, job(slot, log, 3),
                   [&](std::exception_ptr e) { late_run_failed = e != nullptr; });
  });
  io.run();
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"run", "terminal 1", "terminal 2"}));
  EXPECT_TRUE(late_run_failed);
  EXPECT_FALSE(terminals.try_open());
}

}  // namespace
}  // namespace nimbrel::docker_ops
