#pragma once
// Fair turns on the one thread. Work that can go on and on (a child's output
// that keeps coming, a long decode) gives the event loop a real turn after a
// bounded amount of it: one in which the reactor polls every descriptor, so
// another client's request is read and answered in between. A co_await that
// completes at once (a read of a pipe that holds data, a post into the
// thread's own queue) is not such a turn: the reactor does not run in it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>

namespace nimbrel {

class FairTurns {
 public:
  // The work between two turns: whichever bound comes first. Text decodes at
  // GB/s, so the bytes bound it; bytes that are not UTF-8 decode several
  // times slower (far slower without AVX2), so the time does.
  static constexpr std::size_t kBytesPerTurn = 128 * 1024;
  static constexpr std::chrono::microseconds kTimePerTurn{100};

  explicit FairTurns(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Counts `bytes` of work done (read, say). The first work since the last
  // turn starts the clock.
  void spent(std::size_t bytes);
  // The loop has polled meanwhile (a wait that only the reactor completes):
  // the next work starts a fresh budget.
  void polled() { bytes_ = 0, started_ = false; }
  // True once the work since the last turn has passed a bound. Asked before
  // awaiting turn(), so that work with no turn due makes no coroutine frame:
  //   if (turns.due() && !co_await turns.turn()) ...cancelled...
  bool due() const;
  // Awaits a timer that has expired already, which only the reactor's poll
  // completes; the work after it has a fresh budget. False when cancelled.
  boost::asio::awaitable<bool> turn();

 private:
  boost::asio::any_io_executor executor_;
  std::size_t bytes_ = 0;
  bool started_ = false;
  std::chrono::steady_clock::time_point start_{};
};

}  // namespace nimbrel
