#include "frame/listener.h"

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>

#include "frame/session.h"
#include "util/report_escaped.h"
#include "util/use_tuple.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace nimbrel::frame {
namespace {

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

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const Router& router, std::size_t limit,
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
    // At the cap the longest-idle keep-alive connection makes room; without
    // one, the new connection is closed at once rather than left waiting:
    // the client learns now.
    if (traffic->open >= limit && !traffic->idle.close_longest_idle()) {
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
    asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket), router, traffic),
                   // That connection is closed (its frame is gone), the others go on.
                   ReportEscaped("closed a connection"));
  }
}

}  // namespace

Result<std::unique_ptr<Listener>> Listener::start(asio::io_context& io, const Router& router) {
  const tcp::endpoint endpoint(asio::ip::make_address(std::string(kHost)), kPort);
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  const auto fail = [&](std::string_view step) {
    return Failure{"cannot listen on " + std::string(kHost) + ":" + std::to_string(kPort) + ": " +
                   std::string(step) + ": " + ec.message()};
  };
  // Before the port is open: a client that connects at once must find the
  // limit the service runs with.
  const std::size_t connection_limit = descriptor_based_connection_limit();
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
                 accept_loop(listener->acceptor_, router, connection_limit, listener->traffic_),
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

}  // namespace nimbrel::frame
