#include "util/fair_turns.h"

#include <boost/asio/steady_timer.hpp>

#include "util/use_tuple.h"

namespace asio = boost::asio;

namespace nimbrel {

void FairTurns::spent(std::size_t bytes) {
  if (!started_) {
    started_ = true;
    start_ = std::chrono::steady_clock::now();
  }
  bytes_ += bytes;
}

bool FairTurns::due() const {
  if (!started_) return false;
  return bytes_ >= kBytesPerTurn || std::chrono::steady_clock::now() - start_ >= kTimePerTurn;
}

asio::awaitable<bool> FairTurns::turn() {
  asio::steady_timer expired(executor_, asio::steady_timer::duration::zero());
  auto [ec] = co_await expired.async_wait(kUseTuple);
  // The work goes on from here.
  bytes_ = 0;
  start_ = std::chrono::steady_clock::now();
  co_return !ec;
}

}  // namespace nimbrel
