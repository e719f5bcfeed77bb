/*
 * Decides from a request's header alone what becomes of it. screen() checks the addressed host,
 * then the origin, answers a preflight, looks up the route and, for a queued route, takes a
 * ticket; the first check that fails settles the reply. The ticket comes last, so a request
 * refused earlier takes no place in the queue. A Routed result points at a handler inside routes_,
 * which must therefore stay in place while the result is in use.
 */
#include "frame/router.h"

#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>

#include "frame/cors.h"
#include "frame/loopback_host.h"
#include "frame/peer_user.h"

namespace beast = boost::beast;

namespace nimbrel::frame {
namespace {

std::optional<std::string_view> field(const http::request_header<>& request,
                                      std::string_view name) {
  auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return it->value();
}

CorsDecision cors_for(const http::request_header<>& request,
                      const std::vector<std::string>& allow_origins) {
  CorsRequest cors_request;
  cors_request.method = request.method_string();
  cors_request.origin = field(request, "Origin");
  cors_request.request_method = field(request, "Access-Control-Request-Method");
  cors_request.request_headers = field(request, "Access-Control-Request-Headers");
  // The lookup above yields only the first Origin field, so repeated ones are reported separately.
  cors_request.several_origins = request.count(http::field::origin) > 1;
  return decide_cors(cors_request, allow_origins);
}

// A request target taken apart: an absolute-form target
// (http://host:port/path, as proxies send) names its authority before the
// path.
struct Target {
  std::optional<std::string_view> authority;
  std::string_view path;  // without the query
};

// After the scheme, "localhost:80/a?b=1" gives authority "localhost:80" and path "/a".
// "localhost?b=1" has no path, so "/" stands in and the query is dropped. A target without a
// scheme leaves the authority unset. The views point into `target`, which must outlive them.
Target parse_target(std::string_view target) {
  Target parsed;
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        beast::iequals(target.substr(0, scheme.size()), scheme)) {
      const std::string_view rest = target.substr(scheme.size());
      const auto path = rest.find_first_of("/?");
      parsed.authority = rest.substr(0, path);
      target = path == std::string_view::npos || rest[path] != '/' ? "/" : rest.substr(path);
      break;
    }
  }
  parsed.path = target.substr(0, target.find('?'));
  return parsed;
}

std::string_view path_of(std::string_view target) { return parse_target(target).path; }

// An absolute-form target's authority takes the place of Host (RFC 9112,
// section 3.2.2), so it is what must name this machine.
bool names_foreign_host(const http::request_header<>& request) {
  if (const auto authority = parse_target(request.target()).authority) {
    return !is_loopback_host(*authority);
  }
  // One foreign Host among several is enough. With no Host field the range is empty and the answer
  // is false; framing_refusal is what demands the field of HTTP/1.1.
  auto [first, last] = request.equal_range(http::field::host);
  return std::any_of(first, last, [](const auto& host) { return !is_loopback_host(host.value()); });
}

}  // namespace

// callers_ is built from the member settings_, since the parameter has been moved from; this needs
// settings_ to be declared before callers_.
Router::Router(Settings settings, std::size_t queue_capacity)
    : settings_(std::move(settings)),
      callers_(settings_, geteuid(), unmapped_uid()),
      queue_(queue_capacity) {}

void Router::add_route(Route route) { routes_.push_back(std::move(route)); }

void Router::add_route(http::verb method, std::string path, Handler handler) {
  add_route(Route{method, std::move(path), std::move(handler)});
}

// Walks every route instead of stopping at the match, because `allowed` must list all methods of
// the path: GET and POST routes give "GET, POST, HEAD". The caller passes `allowed` empty; if it
// is still empty afterwards, no route has this path. Of two routes with the same method and path,
// the later wins.
const Route* Router::find_route(http::verb method, std::string_view path,
                                        std::string& allowed) const {
  const Route* match = nullptr;
  const Route* get = nullptr;  // answers HEAD too, without its body
  for (const auto& route : routes_) {
    if (route.path != path) continue;
    if (route.method == method) match = &route;
    if (route.method == http::verb::get) get = &route;
    if (!allowed.empty()) allowed += ", ";
    allowed += http::to_string(route.method);
  }
  if (get != nullptr) allowed += ", HEAD";
  // A HEAD route of its own goes before the GET fallback.
  if (match == nullptr && method == http::verb::head) match = get;
  return match;
}

Decision Router::screen(const http::request_header<>& header) const {
  if (names_foreign_host(header)) {
    return Refusal{detail_reply(http::status::misdirected_request,
                                "this service answers only requests addressed to 127.0.0.1, "
                                "localhost or [::1]")};
  }
  CorsDecision cors = cors_for(header, settings_.allow_origins);
  if (cors.kind == CorsDecision::Kind::kRefuse) {
    return Refusal{detail_reply(http::status::forbidden, "origin not allowed")};
  }
  // A refusal past this point carries the cross-origin fields, so a listed
  // page can read it.
  const auto refused = [&cors](WholeReply reply) {
    // Copied, not moved, because the lambda only borrows `cors`; its fields must stay intact until
    // the last possible refusal.
    reply.headers.insert(reply.headers.end(), cors.headers.begin(), cors.headers.end());
    return Refusal{std::move(reply)};
  };
  // Answered before the route lookup, so a preflight gets the same reply whether or not its path
  // exists.
  if (cors.kind == CorsDecision::Kind::kPreflight) {
    WholeReply reply;  // empty apart from its fields
    reply.headers = std::move(cors.headers);
    return Preflight{std::move(reply)};
  }
  std::string allowed;
  const Route* route = find_route(header.method(), path_of(header.target()), allowed);
  if (route == nullptr) {
    // Nothing collected means an unknown path, hence 404; otherwise the path exists under other
    // methods, and 405 names them in Allow.
    if (allowed.empty()) return refused(detail_reply(http::status::not_found, "not found"));
    WholeReply reply = detail_reply(http::status::method_not_allowed, "method not allowed");
    reply.headers.emplace_back("Allow", std::move(allowed));
    return refused(std::move(reply));
  }
  Routed routed{&route->handler, route->body == BodyPolicy::kRead, {}, std::nullopt};
  if (route->admission == Admission::kQueued) {
    routed.ticket = queue_.take_ticket();
    if (!routed.ticket) {
      WholeReply reply = detail_reply(http::status::service_unavailable,
                                      "too many commands are waiting to run; try again shortly");
      reply.headers.emplace_back("Retry-After", "1");
      return refused(std::move(reply));
    }
  }
  // Moved only now: `refused` reads these fields up to the ticket check above.
  routed.cors = std::move(cors.headers);
  return routed;
}

// `what` reaches the client only when the work was not cancelled; it ends up in a JSON text, so it
// must be valid UTF-8.
WholeReply handler_failure(bool cancelled, std::string_view what) {
  return cancelled ? detail_reply(http::status::service_unavailable, "the service is stopping")
                   : generic_failure("internal error: " + std::string(what));
}

}  // namespace nimbrel::frame
