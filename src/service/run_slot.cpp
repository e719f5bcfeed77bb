#include "service/run_slot.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace nimbrel::service {

struct RunSlot::Waiter {
  explicit Waiter(const asio::any_io_executor& executor)
      : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool granted = false;
};

RunSlot::Lease::~Lease() {
  if (slot_ != nullptr) slot_->release();
}

asio::awaitable<RunSlot::Lease> RunSlot::acquire() {
  if (!busy_ && waiters_.empty()) {
    busy_ = true;
    co_return Lease(this);
  }
  Waiter waiter(co_await asio::this_coro::executor);
  auto position = waiters_.insert(waiters_.end(), &waiter);
  // The timer never expires; release() cancels it to wake this waiter, and a
  // cancellation of the caller also ends the wait.
  co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waiter.granted) co_return Lease(this);
  waiters_.erase(position);
  throw boost::system::system_error(asio::error::operation_aborted);
}

void RunSlot::release() {
  if (waiters_.empty()) {
    busy_ = false;
    return;
  }
  // The slot passes straight to the next waiter; it never looks free between.
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  next->timer.cancel();
}

}  // namespace nimbrel::service
