#include "util/latch.h"

#include "util/use_tuple.h"

namespace nimbrel {

boost::asio::awaitable<void> Latch::wait() {
  if (!channel_.is_open()) co_return;
  co_await channel_.async_receive(kUseTuple);  // ends with channel_closed
}

}  // namespace nimbrel
