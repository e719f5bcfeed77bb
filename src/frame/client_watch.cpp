#include "frame/client_watch.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <cerrno>

#include "frame/client_gone.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace nimbrel::frame {

void ClientWatch::watch_soon(std::shared_ptr<State> watch) {
  asio::post(executor_, [this, watch] {
    if (watch->active) watch_client(watch);
  });
}

void ClientWatch::stop_waiting() {
  boost::system::error_code ignored;
  stream_.socket().cancel(ignored);
}

// A plain wait with a completion handler, not a coroutine: it costs a
// command's round trip next to nothing.
void ClientWatch::watch_client(std::shared_ptr<State> watch) {
  watch->waiting = true;
  const auto wait = room() == 0 ? tcp::socket::wait_error : tcp::socket::wait_read;
  stream_.socket().async_wait(wait, [this, watch, wait](const boost::system::error_code& ec) {
    if (!watch->active) return;  // the session has moved on, or is gone
    // The loop's readiness is a hint: a failure is taken from the socket.
    if (!ec && wait == tcp::socket::wait_error && !client_gone(stream_.socket().native_handle())) {
      watch_client(watch);
      return;
    }
    if (!ec && wait == tcp::socket::wait_read) {
      // Read here, in the same turn as the wait's completion: a
      // cancellation after it can lose no byte.
      const auto space = buffer_.prepare(room());
      const ssize_t n =
          ::recv(stream_.socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) buffer_.commit(static_cast<std::size_t>(n));
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
        watch_client(watch);
        return;
      }
    }
    watch->left = true;
    watch->active = false;
    gone_.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace nimbrel::frame
