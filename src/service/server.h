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

#include "service/cors.h"
#include "service/message.h"
#include "service/replies.h"
#include "service/session.h"
#include "service/settings.h"
#include "util/result.h"

namespace nimbrel::service {

class App {
 public:
  App(std::string title, Settings settings);

  const std::string& title() const { return title_; }
  const Settings& settings() const { return settings_; }

  // Routes match the path exactly (a query string is ignored; an
  // absolute-form target routes by its path). A GET route answers HEAD too.
  void add_route(http::verb method, std::string path, Handler handler);

  // The whole decision for one request: cross-origin policy, routing, the
  // handler, and the generic failure reply for anything a handler throws.
  // The reply carries the cross-origin headers the policy asks for.
  boost::asio::awaitable<Reply> dispatch(const Request& request) const;

  // True when dispatch() would run a handler, which may wait (for a docker
  // child); the frame's own answers (a preflight, a refused origin, 404,
  // 405) come at once.
  bool reaches_handler(const Request& request) const;

 private:
  struct Route {
    http::verb method;
    std::string path;
    Handler handler;
  };
  CorsDecision cors_decision(const Request& request) const;
  // The route that answers `request`, or nullptr; `allowed`, when given,
  // receives the methods of the request's path.
  const Route* route_for(const Request& request, std::string* allowed) const;

  std::string title_;
  Settings settings_;
  std::vector<Route> routes_;
};

// The listening socket on kHost:kPort.
class Listener {
 public:
  // Binds and starts accepting on `io`; the connections are served while
  // `io` runs. Fails with a message naming the address and the reason.
  // REQUIRES: `app` and the listener outlive `io`'s run.
  static Result<std::unique_ptr<Listener>> start(boost::asio::io_context& io, const App& app);

  // Stops accepting new connections. Open ones finish the request in
  // flight, if any, and then close.
  void stop();

  std::size_t open_connections() const;
  // Requests read and not yet answered in full.
  std::size_t replies_in_flight() const;
  // Calls `callback` each time the last request in flight has been answered.
  void on_quiet(std::function<void()> callback);
  // Past this many open connections a new one is closed at once. Start-up
  // raises the soft descriptor limit to the hard one and derives it from that.
  std::size_t connection_limit() const { return connection_limit_; }

  explicit Listener(boost::asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Traffic> traffic_ = std::make_shared<Traffic>();
  std::size_t connection_limit_ = 0;
};

}  // namespace nimbrel::service
