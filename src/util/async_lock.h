#pragma once
// Turns taken one at a time by coroutines on one io_context, in the order they
// asked. Single-threaded by design: no atomics, no strand. Used where two
// coroutines share one writer (the two output streams of a live reply) and
// for the one docker child at a time.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <list>

namespace nimbrel {

class AsyncLock {
 public:
  // Holding a guard is having the turn; destroying it passes the turn on to
  // the longest-waiting caller.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard();

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    AsyncLock* lock_;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Completes at once when nobody holds the lock or waits for it, else when
  // every earlier caller has had its turn. A caller cancelled while waiting
  // leaves the queue and gets boost::system::system_error(operation_aborted).
  // REQUIRES: the lock outlives every guard and waiter.
  boost::asio::awaitable<Guard> lock();

  // Fails every caller waiting now with operation_aborted; the holder, if
  // any, keeps its turn.
  void fail_waiting();

  bool held() const { return held_; }
  std::size_t waiting() const { return waiters_.size(); }
  // Calls `callback` each time the lock becomes free (nobody holds it and
  // nobody waits for it).
  void on_free(std::function<void()> callback) { on_free_ = std::move(callback); }

 private:
  struct Waiter;
  void release();

  bool held_ = false;
  std::list<Waiter*> waiters_;
  std::function<void()> on_free_;
};

}  // namespace nimbrel
