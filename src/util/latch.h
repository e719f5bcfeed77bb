#pragma once
// A one-time event that any number of coroutines may await, on one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

namespace nimbrel {

class Latch {
 public:
  explicit Latch(const boost::asio::any_io_executor& executor) : channel_(executor) {}
  // Completes every wait, now and later. Only the first call counts.
  void set() { channel_.close(); }
  bool is_set() const { return !channel_.is_open(); }
  // Completes once set() has been called; early only when cancelled.
  // (Out of line: a coroutine defined in a header gets a frame type in each
  // file that includes it, which link-time optimisation takes for an ODR
  // violation.)
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::experimental::channel<void(boost::system::error_code)> channel_;
};

}  // namespace nimbrel
