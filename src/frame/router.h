#pragma once
// The application object of the HTTP frame: its settings, the caller check,
// the cross-origin policy and the route table. It decides what a request's
// header alone decides and dispatches the rest to the route's handler.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/caller_check.h"
#include "frame/cors.h"
#include "frame/line.h"
#include "frame/message.h"
#include "frame/replies.h"
#include "frame/settings.h"

namespace nimbrel::frame {

// What the header of a request already decides.
struct Screening {
  // Set when the request is refused on its header: nothing runs and its body
  // need not be read.
  std::optional<Reply> refusal;
  // For a route with a line: the request's place in it, to hold until its
  // reply has gone out.
  std::optional<Line::Place> place;
  // False when the route does not read its body: the body is then dropped
  // as it arrives instead of kept.
  bool reads_body = false;
};

class App {
 public:
  explicit App(Settings settings);

  const Settings& settings() const { return settings_; }

  // Routes match the path exactly (a query string is ignored; an
  // absolute-form target routes by its path). A GET route answers HEAD too.
  // The handler does not read the body: whatever a request carries is
  // dropped as it arrives, so such requests hold no memory for bodies.
  void add_route(http::verb method, std::string path, Handler handler);
  // A route whose handler reads its body and waits its turn: a request for
  // it takes a place in `line` on its header and is refused with 503 when
  // the line is full, so the line's bound also bounds the bodies kept.
  // REQUIRES: `line` outlives the app.
  void add_route(http::verb method, std::string path, Handler handler, Line& line);

  const CallerCheck& callers() const { return callers_; }

  // The decisions made on a request's header alone, in this order: a Host
  // that is not a loopback name (421; for an absolute-form target its
  // authority stands in for Host), an origin that is not listed (403), no
  // such path or method (404, 405), a full line (503 with Retry-After). A
  // preflight from a listed origin passes on to dispatch().
  Screening screen(const http::request_header<>& header) const;

  // The whole decision for one request: cross-origin policy, routing, the
  // handler. The reply carries the cross-origin headers the policy asks for.
  // What a handler throws goes on to the caller.
  boost::asio::awaitable<Reply> dispatch(const Request& request) const;

  // The reply to a request whose handler ended by an exception instead:
  // cancelled, which only the service's stop does to a handler whose client
  // stays (503), or failed with `what` (the generic failure reply, 500); with
  // the cross-origin headers dispatch() would have added.
  Reply handler_ended(const Request& request, bool cancelled, std::string_view what) const;

  // True when dispatch() would run a handler, which may wait (for a docker
  // child); the frame's own answers (a preflight, a refused origin, 404,
  // 405) come at once.
  bool reaches_handler(const Request& request) const;

 private:
  struct Route {
    http::verb method;
    std::string path;
    Handler handler;
    Line* line = nullptr;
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

}  // namespace nimbrel::frame
