#pragma once
// A one-time event that any number of coroutines may await, on one thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "util/use_tuple.h"

namespace nimbrel {

class Latch {
 public:
  explicit Latch(const boost::asio::any_io_executor& executor) : channel_(executor) {}
  // Completes every wait, now and later. Only the first call counts.
  void set() { channel_.close(); }
  bool is_set() const { return !channel_.is_open(); }
  // Completes once set() has been called; early only when cancelled.
  boost::asio::awaitable<void> wait() {
    if (!channel_.is_open()) co_return;
    co_await channel_.async_receive(kUseTuple);  // ends with channel_closed
  }

 private:
  boost::asio::experimental::channel<void(boost::system::error_code)> channel_;
};

}  // namespace nimbrel
