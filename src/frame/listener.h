#pragma once
// The HTTP/1.1 listener: it serves a router's routes on one io_context. Every connection
// is a coroutine on that one thread; a handler waiting for its docker child
// never holds up another connection.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>

#include "frame/router.h"
#include "frame/session.h"
#include "util/result.h"

namespace nimbrel::frame {

// The listening socket on kHost:kPort.
class Listener {
 public:
  // Binds and starts accepting on `io`; the connections are served while
  // `io` runs. Fails with a message naming the address and the reason.
  // Raises the soft descriptor limit to the hard one; at a number of open
  // connections derived from it, a new connection closes the longest-idle
  // keep-alive connection, or is closed at once when none is idle.
  // REQUIRES: `router` and the listener outlive `io`'s run.
  static Result<std::unique_ptr<Listener>> start(boost::asio::io_context& io,
                                                 const Router& router);

  // Stops accepting new connections. Open ones finish the request in
  // flight, if any, and then close.
  void stop();

  // Requests read and not yet answered in full.
  std::size_t replies_in_flight() const;
  // Calls `callback` each time the last request in flight has been answered.
  void on_quiet(std::function<void()> callback);

  explicit Listener(boost::asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Traffic> traffic_ = std::make_shared<Traffic>();
};

}  // namespace nimbrel::frame
