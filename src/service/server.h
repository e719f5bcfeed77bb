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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/caller_check.h"
#include "service/cors.h"
#include "service/message.h"
#include "service/replies.h"
#include "service/run_slot.h"
#include "service/session.h"
#include "service/settings.h"
#include "util/result.h"

namespace nimbrel::service {

// After a refusal sent before a body was read, how long the rest of what the
// client sends is read and dropped, so that closing does not reset the
// connection before the client has read the refusal.
inline constexpr std::chrono::seconds kDiscardTime{2};

// What the header of a request already decides.
struct Screening {
  // Set when the request is refused on its header: nothing runs and its body
  // need not be read.
  std::optional<Reply> refusal;
  // For a route that waits for the run slot: the request's place in line,
  // to hold until its reply has gone out.
  std::optional<RunSlot::Place> place;
};

class App {
 public:
  explicit App(Settings settings);

  const Settings& settings() const { return settings_; }

  // Routes match the path exactly (a query string is ignored; an
  // absolute-form target routes by its path). A GET route answers HEAD too.
  void add_route(http::verb method, std::string path, Handler handler);
  // A route whose handler waits for `slot`: a request for it is refused with
  // 503 on its header when the line is full.
  // REQUIRES: `slot` outlives the app.
  void add_route(http::verb method, std::string path, Handler handler, RunSlot& slot);

  const CallerCheck& callers() const { return callers_; }

  // The decisions made on a request's header alone, in this order: a caller
  // who may not call (403), a Host that is not a loopback name (421), an
  // origin that is not listed (403), no such path or method (404, 405), a
  // full line for the run slot (503 with Retry-After). A preflight from a
  // listed origin passes on to dispatch().
  Screening screen(const http::request_header<>& header, bool caller_admitted) const;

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
    RunSlot* slot = nullptr;
  };
  // The route for the method and path (a GET route for HEAD), or null;
  // `allowed` gets the methods the path has (for a 405's Allow).
  const Route* find_route(http::verb method, std::string_view path, std::string& allowed) const;

  CorsDecision cors_decision(const Request& request) const;
  // The route that answers `request`, or nullptr; `allowed`, when given,
  // receives the methods of the request's path.
  const Route* route_for(const Request& request, std::string* allowed) const;

  Settings settings_;
  CallerCheck callers_;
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

}  // namespace nimbrel::service
