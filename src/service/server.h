#pragma once
// The HTTP/1.1 frame: the application object with its settings, cross-origin
// policy and route table, and the listener that serves it on one io_context.
// Every connection is a coroutine on that one thread; a handler waiting for
// its docker child never holds up another connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/replies.h"
#include "service/settings.h"
#include "util/result.h"

namespace nimbrel::service {

using Request = http::request<http::string_body>;
using Handler = std::function<boost::asio::awaitable<Reply>(const Request&)>;

// Limits of what a client may send.
inline constexpr std::size_t kHeaderLimit = 8 * 1024;
inline constexpr std::size_t kBodyLimit = 1024 * 1024;
inline constexpr std::chrono::seconds kIdleTimeout{60};
inline constexpr std::chrono::seconds kRequestTimeout{10};
inline constexpr std::chrono::seconds kWriteTimeout{60};

class App {
 public:
  explicit App(Settings settings);

  const Settings& settings() const { return settings_; }

  // Routes match the path exactly (a query string is ignored).
  void add_route(http::verb method, std::string path, Handler handler);

  // The whole decision for one request: cross-origin policy, routing, the
  // handler, and the generic failure reply for anything a handler throws.
  // The reply carries the cross-origin headers the policy asks for.
  boost::asio::awaitable<Reply> dispatch(const Request& request) const;

 private:
  struct Route {
    http::verb method;
    std::string path;
    Handler handler;
  };
  Settings settings_;
  std::vector<Route> routes_;
};

// The listening socket on kHost:kPort.
class Listener {
 public:
  // Binds and starts accepting on `io`; the connections are served while
  // `io` runs. Fails with a message naming the address and the reason.
  // Raises the soft descriptor limit to the hard one; past a number of open
  // connections derived from it, a new connection is closed at once.
  // REQUIRES: `app` and the listener outlive `io`'s run.
  static Result<std::unique_ptr<Listener>> start(boost::asio::io_context& io, const App& app);

  // Stops accepting new connections; open ones go on.
  void stop();

  explicit Listener(boost::asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<std::size_t> open_connections_ = std::make_shared<std::size_t>(0);
};

}  // namespace nimbrel::service
