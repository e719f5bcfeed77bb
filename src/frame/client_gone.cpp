#include "frame/client_gone.h"

#include <poll.h>

#include "util/use_tuple.h"

namespace nimbrel::frame {

bool client_gone(int fd) {
  if (fd < 0) return true;  // poll would pass over it
  // POLLRDHUP: the client's end of its side (a FIN, or the end a reset
  // makes); POLLHUP and POLLERR: the connection is over or failed.
  pollfd polled{fd, POLLRDHUP, 0};
  return ::poll(&polled, 1, 0) == 1 &&
         (polled.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

boost::asio::awaitable<void> until_client_gone(boost::asio::ip::tcp::socket& socket) {
  while (!client_gone(socket.native_handle())) {
    auto [ec] = co_await socket.async_wait(boost::asio::ip::tcp::socket::wait_error, kUseTuple);
    if (ec) co_return;
  }
}

}  // namespace nimbrel::frame
