#pragma once
// The router of the HTTP frame: its settings, the caller check, the
// cross-origin policy, the route table and the wait queue that queued routes
// share. It decides, once per request and on its header alone, whether the
// request is refused, is a preflight answered by the frame, or goes to a
// route's handler.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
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

// What a route does with a request's body.
enum class BodyPolicy {
  kDrop,  // dropped as it arrives: the request holds no memory for it
  kRead,  // kept, within the bound on kept bodies, and handed to the handler
};

// When a request for a route is served.
enum class Admission {
  kAtOnce,  // as soon as it has been read
  // Only with a ticket of the router's wait queue, taken on its header and
  // held until its reply has gone out; refused with 503 when none is left.
  kQueued,
};

// A route: the method and path it answers, its handler, and what it needs of
// the frame. The two policies are independent: a route may read its body
// without waiting in the queue, or wait without reading one.
struct Route {
  http::verb method;
  std::string path;
  Handler handler;
  BodyPolicy body = BodyPolicy::kDrop;
  Admission admission = Admission::kAtOnce;
};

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
  // For a queued route: the request's place, to hold until its reply has
  // gone out.
  std::optional<WaitQueue::Ticket> ticket;
};

using Decision = std::variant<Refusal, Preflight, Routed>;

class Router {
 public:
  // `queue_capacity` is how many tickets the wait queue of the queued routes
  // holds; the bound on kept bodies follows from it (body_memory_limit).
  Router(Settings settings, std::size_t queue_capacity);

  const Settings& settings() const { return settings_; }
  const CallerCheck& callers() const { return callers_; }
  const WaitQueue& queue() const { return queue_; }
  // What the bodies of every request being read or served may take together.
  std::size_t body_memory_limit() const { return frame::body_memory_limit(queue_.capacity()); }

  // Routes match the path exactly (a query string is ignored; an
  // absolute-form target routes by its path). A GET route answers HEAD too.
  // REQUIRES: every route is added before the first request is decided.
  void add_route(Route route);
  // A route that drops its body and is served at once.
  void add_route(http::verb method, std::string path, Handler handler);

  // The decision on a request's header, made in this order: a Host that is
  // not a loopback name (421; for an absolute-form target its authority
  // stands in for Host), an origin that is not listed (403), a preflight
  // from a listed origin (answered), no such path or method (404, 405), a
  // full queue (503 with Retry-After). Refusals after the origin's carry its
  // cross-origin fields. The handler a Routed names lives as long as the
  // router.
  Decision screen(const http::request_header<>& header) const;

 private:
  // The route for the method and path (a GET route for HEAD), or null;
  // `allowed` gets the methods the path has (for a 405's Allow).
  const Route* find_route(http::verb method, std::string_view path, std::string& allowed) const;

  Settings settings_;
  CallerCheck callers_;
  std::vector<Route> routes_;
  // Deciding on a request takes its ticket: the one state a decision changes.
  mutable WaitQueue queue_;
};

// The reply to a request whose handler ended by an exception instead:
// cancelled, which only the service's stop does to a handler whose client
// stays (503), or failed with `what` (the generic failure reply, 500).
WholeReply handler_failure(bool cancelled, std::string_view what);

}  // namespace nimbrel::frame
