#pragma once
// Polling for a state another process reaches in its own time: a test asks
// for it with a bound far above what a sound service needs.

#include <chrono>
#include <thread>

namespace nimbrel::support {

// True once `ready()` holds, asked every 10 ms for up to `limit`; false when
// it still does not hold after `limit`.
template <typename Predicate>
bool wait_until(Predicate ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace nimbrel::support
