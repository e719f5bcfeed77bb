#pragma once
// The router of the HTTP frame: its settings, the caller check, the
// cross-origin policy and the route table. It decides, once per request and
// on its header alone, whether the request is refused, is a preflight
// answered by the frame, or goes to a route's handler.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frame/caller_check.h"
#include "frame/message.h"
#include "frame/replies.h"
#include "frame/settings.h"
#include "frame/wait_queue.h"

namespace nimbrel::frame {

// Refused on its header: nothing runs and its body need not be read.
struct Refusal {
  WholeReply reply;
};

// A preflight from a listed origin, answered by the frame itself.
struct Preflight {
  WholeReply reply;
};

// Goes to a route's handler.
struct Routed {
  const Handler* handler;
  // False when the route does not read its body: the body is then dropped
  // as it arrives instead of kept.
  bool reads_body = false;
  // The cross-origin fields to add to whatever reply the request gets.
  ReplyFields cors;
  // For a route that waits its turn: the request's place, to hold until its
  // reply has gone out.
  std::optional<WaitQueue::Ticket> ticket;
};

using Decision = std::variant<Refusal, Preflight, Routed>;

class Router {
 public:
  explicit Router(Settings settings);

  const Settings& settings() const { return settings_; }
  const CallerCheck& callers() const { return callers_; }

  // Routes match the path exactly (a query string is ignored; an
  // absolute-form target routes by its path). A GET route answers HEAD too.
  // The handler does not read the body: whatever a request carries is
  // dropped as it arrives, so such requests hold no memory for bodies.
  // REQUIRES: every route is added before the first request is decided.
  void add_route(http::verb method, std::string path, Handler handler);
  // A route whose handler reads its body and waits its turn: a request for
  // it takes a ticket from `queue` on its header and is refused with 503
  // when none is left, so the queue's bound also bounds the bodies kept.
  // REQUIRES: `queue` outlives the router.
  void add_route(http::verb method, std::string path, Handler handler, WaitQueue& queue);

  // The decision on a request's header, made in this order: a Host that is
  // not a loopback name (421; for an absolute-form target its authority
  // stands in for Host), an origin that is not listed (403), a preflight
  // from a listed origin (answered), no such path or method (404, 405), a
  // full queue (503 with Retry-After). Refusals after the origin's carry its
  // cross-origin fields. The handler a Routed names lives as long as the
  // router.
  Decision screen(const http::request_header<>& header) const;

 private:
  struct Route {
    http::verb method;
    std::string path;
    Handler handler;
    WaitQueue* queue = nullptr;
  };
  // The route for the method and path (a GET route for HEAD), or null;
  // `allowed` gets the methods the path has (for a 405's Allow).
  const Route* find_route(http::verb method, std::string_view path, std::string& allowed) const;

  Settings settings_;
  CallerCheck callers_;
  std::vector<Route> routes_;
};

// The reply to a request whose handler ended by an exception instead:
// cancelled, which only the service's stop does to a handler whose client
// stays (503), or failed with `what` (the generic failure reply, 500).
WholeReply handler_failure(bool cancelled, std::string_view what);

}  // namespace nimbrel::frame
