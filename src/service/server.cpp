#include "service/server.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <iostream>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "service/cors.h"
#include "service/loopback_host.h"
#include "service/peer_user.h"
#include "service/session.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace nimbrel::service {
namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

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
  cors_request.several_origins = request.count(http::field::origin) > 1;
  return decide_cors(cors_request, allow_origins);
}

bool names_foreign_host(const http::request_header<>& request) {
  auto [first, last] = request.equal_range(http::field::host);
  return std::any_of(first, last, [](const auto& host) { return !is_loopback_host(host.value()); });
}

// The path a target names, without its query. An absolute-form target
// (http://host:port/path, as proxies send) names it after the authority.
std::string_view path_of(std::string_view target) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        boost::algorithm::iequals(target.substr(0, scheme.size()), scheme)) {
      const std::string_view rest = target.substr(scheme.size());
      const auto path = rest.find_first_of("/?");
      target = path == std::string_view::npos || rest[path] == '?' ? "/" : rest.substr(path);
      break;
    }
  }
  return target.substr(0, target.find('?'));
}

// Raises the soft limit on open descriptors to the hard one and returns how
// many connections may be open at once, keeping room for the child's pipes,
// the pidfd and the listener itself.
std::size_t descriptor_based_connection_limit() {
  constexpr rlim_t kReserved = 32;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1'000'000) return 1'000'000;
  return limit.rlim_cur > kReserved * 2 ? static_cast<std::size_t>(limit.rlim_cur - kReserved)
                                        : static_cast<std::size_t>(limit.rlim_cur / 2);
}

// The one place an exception that escaped a connection's own code ends up:
// that connection is closed (its frame is gone), the others go on.
void report_connection_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::cerr << "nimbrel: closed a connection after an internal error: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "nimbrel: closed a connection after an internal error" << std::endl;
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const App& app, std::size_t limit,
                                  std::shared_ptr<Traffic> traffic) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory for a moment: retrying at once would
      // spin, so breathe, then keep serving.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(kUseTuple);
      continue;
    }
    if (traffic->open >= limit) {
      // Closed at once rather than left waiting: the client learns now.
      boost::system::error_code ignored;
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      continue;
    }
    // Replies go out in several writes (head, then the pieces of the body);
    // with Nagle's algorithm a later small write would wait for the client's
    // delayed acknowledgement of the first, some 40 ms, on every reply.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), app, traffic),
                   report_connection_failure);
  }
}

}  // namespace

App::App(Settings settings)
    : settings_(std::move(settings)), callers_(settings_, geteuid(), unmapped_uid()) {}

void App::add_route(http::verb method, std::string path, Handler handler) {
  routes_.push_back({method, std::move(path), std::move(handler)});
}

void App::add_route(http::verb method, std::string path, Handler handler, RunSlot& slot) {
  routes_.push_back({method, std::move(path), std::move(handler), &slot});
}

const App::Route* App::find_route(http::verb method, std::string_view path,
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
  if (match == nullptr && method == http::verb::head) match = get;
  return match;
}

Screening App::screen(const http::request_header<>& header, bool caller_admitted) const {
  Screening screening;
  if (!caller_admitted) {
    screening.refusal = detail_reply(http::status::forbidden, callers_.refusal());
    return screening;
  }
  if (names_foreign_host(header)) {
    screening.refusal =
        detail_reply(http::status::misdirected_request,
                     "this service answers only requests addressed to 127.0.0.1, localhost or "
                     "[::1]");
    return screening;
  }
  const CorsDecision cors = cors_for(header, settings_.allow_origins);
  if (cors.kind == CorsDecision::Kind::kRefuse) {
    screening.refusal = detail_reply(http::status::forbidden, "origin not allowed");
    return screening;
  }
  if (cors.kind == CorsDecision::Kind::kPreflight) return screening;
  std::string allowed;
  const Route* route = find_route(header.method(), path_of(header.target()), allowed);
  if (route == nullptr) {
    Reply reply = allowed.empty()
                      ? detail_reply(http::status::not_found, "not found")
                      : detail_reply(http::status::method_not_allowed, "method not allowed");
    if (!allowed.empty()) reply.headers.emplace_back("Allow", std::move(allowed));
    for (const auto& cors_header : cors.headers) reply.headers.push_back(cors_header);
    screening.refusal = std::move(reply);
    return screening;
  }
  if (route->slot != nullptr) {
    screening.place = route->slot->take_place();
    if (!screening.place) {
      Reply reply = detail_reply(http::status::service_unavailable,
                                 "too many commands are waiting to run; try again shortly");
      reply.headers.emplace_back("Retry-After", "1");
      for (const auto& cors_header : cors.headers) reply.headers.push_back(cors_header);
      screening.refusal = std::move(reply);
    }
  }
  return screening;
}

CorsDecision App::cors_decision(const Request& request) const {
  return cors_for(request, settings_.allow_origins);
}

const App::Route* App::route_for(const Request& request, std::string* allowed) const {
  std::string ignored;
  return find_route(request.method(), path_of(request.target()),
                    allowed != nullptr ? *allowed : ignored);
}

bool App::reaches_handler(const Request& request) const {
  const CorsDecision::Kind kind = cors_decision(request).kind;
  return kind != CorsDecision::Kind::kRefuse && kind != CorsDecision::Kind::kPreflight &&
         route_for(request, nullptr) != nullptr;
}

asio::awaitable<Reply> App::dispatch(const Request& request) const {
  CorsDecision cors = cors_decision(request);
  Reply reply;  // a preflight's reply is empty apart from its headers
  if (cors.kind == CorsDecision::Kind::kRefuse) {
    co_return detail_reply(http::status::forbidden, "origin not allowed");
  }
  if (cors.kind != CorsDecision::Kind::kPreflight) {
    std::string allowed;  // the methods of this path, for a 405's Allow
    const Route* match = route_for(request, &allowed);
    if (match != nullptr) {
      try {
        reply = co_await match->handler(request);
      } catch (const boost::system::system_error& e) {
        // A handler is cancelled only when its client left (the reply goes
        // nowhere) or when the service stops.
        if (e.code() == asio::error::operation_aborted) {
          reply = detail_reply(http::status::service_unavailable, "the service is stopping");
        } else {
          reply = generic_failure(std::string("internal error: ") + e.what());
        }
      } catch (const std::exception& e) {
        reply = generic_failure(std::string("internal error: ") + e.what());
      }
    } else if (!allowed.empty()) {
      reply = detail_reply(http::status::method_not_allowed, "method not allowed");
      reply.headers.emplace_back("Allow", std::move(allowed));
    } else {
      reply = detail_reply(http::status::not_found, "not found");
    }
  }
  for (auto& header : cors.headers) reply.headers.push_back(std::move(header));
  co_return reply;
}

Result<std::unique_ptr<Listener>> Listener::start(asio::io_context& io, const App& app) {
  const tcp::endpoint endpoint(asio::ip::make_address(std::string(kHost)), kPort);
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  const auto fail = [&](std::string_view step) {
    return Failure{"cannot listen on " + std::string(kHost) + ":" + std::to_string(kPort) + ": " +
                   std::string(step) + ": " + ec.message()};
  };
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail("open");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("set option");
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  auto listener = std::make_unique<Listener>(std::move(acceptor));
  asio::co_spawn(io,
                 accept_loop(listener->acceptor_, app, descriptor_based_connection_limit(),
                             listener->traffic_),
                 [](std::exception_ptr failure) {
                   // Never serve deaf: a listener that cannot accept ends the service.
                   if (failure) std::rethrow_exception(failure);
                 });
  return listener;
}

void Listener::stop() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  traffic_->stopping = true;
}

std::size_t Listener::replies_in_flight() const { return traffic_->in_flight; }

void Listener::on_quiet(std::function<void()> callback) { traffic_->on_quiet = std::move(callback); }

}  // namespace nimbrel::service
