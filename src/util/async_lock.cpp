#include "util/async_lock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace nimbrel {

// Lives in the waiting coroutine's frame and leaves the queue however that
// frame ends, so the queue never holds a dangling waiter.
struct AsyncLock::Waiter {
  Waiter(AsyncLock& owner, const asio::any_io_executor& executor)
      : lock(owner), timer(executor, asio::steady_timer::time_point::max()) {
    position = lock.waiters_.insert(lock.waiters_.end(), this);
  }
  ~Waiter() {
    if (queued) lock.waiters_.erase(position);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  AsyncLock& lock;
  asio::steady_timer timer;
  std::list<Waiter*>::iterator position;
  bool queued = true;
  bool granted = false;
};

AsyncLock::Guard::~Guard() {
  if (lock_ != nullptr) lock_->release();
}

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  if (!held_ && waiters_.empty()) {
    held_ = true;
    co_return Guard(this);
  }
  Waiter waiter(*this, co_await asio::this_coro::executor);
  // The timer never expires: release() cancels it to wake this waiter, and a
  // cancellation of the caller ends the wait too.
  co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waiter.granted) co_return Guard(this);
  throw boost::system::system_error(asio::error::operation_aborted);
}

void AsyncLock::fail_waiting() {
  while (!waiters_.empty()) {
    Waiter* waiter = waiters_.front();
    waiters_.pop_front();
    waiter->queued = false;
    waiter->timer.cancel();
  }
}

void AsyncLock::release() {
  if (waiters_.empty()) {
    held_ = false;
    if (on_free_) on_free_();
    return;
  }
  // The turn passes straight to the next waiter; the lock never looks free
  // in between.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->queued = false;
  next->granted = true;
  next->timer.cancel();
}

}  // namespace nimbrel
