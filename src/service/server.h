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
#include <vector>

#include "service/caller_check.h"
#include "service/replies.h"
#include "service/run_slot.h"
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
  App(std::string title, Settings settings);

  const std::string& title() const { return title_; }
  const Settings& settings() const { return settings_; }

  // Routes match the path exactly (a query string is ignored).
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

 private:
  struct Route {
    http::verb method;
    std::string path;
    Handler handler;
    RunSlot* slot = nullptr;
  };
  // The route for the method and path, or null; `allowed` gets the methods
  // the path has (for a 405's Allow).
  const Route* find_route(http::verb method, std::string_view path, std::string& allowed) const;

  std::string title_;
  Settings settings_;
  CallerCheck callers_;
  std::vector<Route> routes_;
};

// The listening socket on kHost:kPort.
class Listener {
 public:
  // Binds and starts accepting on `io`; the connections are served while
  // `io` runs. Fails with a message naming the address and the reason.
  // REQUIRES: `app` and the listener outlive `io`'s run.
  static Result<std::unique_ptr<Listener>> start(boost::asio::io_context& io, const App& app);

  // Stops accepting new connections; open ones go on.
  void stop();

  std::size_t open_connections() const { return *open_connections_; }
  // Past this many open connections a new one is closed at once. Start-up
  // raises the soft descriptor limit to the hard one and derives it from that.
  std::size_t connection_limit() const { return connection_limit_; }

  explicit Listener(boost::asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<std::size_t> open_connections_ = std::make_shared<std::size_t>(0);
  std::size_t connection_limit_ = 0;
};

}  // namespace nimbrel::service
