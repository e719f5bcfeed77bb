#include "docker_ops/run_slot.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace nimbrel::docker_ops {

// Lives in the waiting coroutine's frame. It leaves the queue however that
// frame ends, so the queue never holds a dangling waiter.
struct RunSlot::Waiter {
  Waiter(RunSlot& owner, const asio::any_io_executor& executor)
      : slot(owner), timer(executor, asio::steady_timer::time_point::max()) {
    position = slot.waiters_.insert(slot.waiters_.end(), this);
  }
  ~Waiter() {
    if (queued) slot.waiters_.erase(position);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  RunSlot& slot;
  asio::steady_timer timer;
  std::list<Waiter*>::iterator position;
  bool queued = true;
  bool granted = false;
};

RunSlot::Lease::~Lease() {
  if (slot_ != nullptr) slot_->release();
}

void RunSlot::Lease::set_stopper(std::function<void(bool force)> stopper) {
  if (slot_ != nullptr) slot_->stopper_ = std::move(stopper);
}

asio::awaitable<RunSlot::Lease> RunSlot::acquire() {
  if (shutting_down_) throw boost::system::system_error(asio::error::operation_aborted);
  if (!busy_ && waiters_.empty()) {
    busy_ = true;
    co_return Lease(this);
  }
  Waiter waiter(*this, co_await asio::this_coro::executor);
  // The timer never expires; release() cancels it to wake this waiter, and a
  // cancellation of the caller also ends the wait.
  co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waiter.granted) co_return Lease(this);
  throw boost::system::system_error(asio::error::operation_aborted);
}

void RunSlot::shut_down(bool force) {
  shutting_down_ = true;
  while (!waiters_.empty()) {
    Waiter* waiter = waiters_.front();
    waiters_.pop_front();
    waiter->queued = false;
    waiter->timer.cancel();
  }
  if (stopper_) stopper_(force);
}

void RunSlot::release() {
  stopper_ = nullptr;
  if (waiters_.empty()) {
    busy_ = false;
    if (on_free_) on_free_();
    return;
  }
  // The slot passes straight to the next waiter; it never looks free between.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->queued = false;
  next->granted = true;
  next->timer.cancel();
}

}  // namespace nimbrel::docker_ops
