#include "service/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <memory>
#include <sys/resource.h>
#include <sys/socket.h>

#include "service/cors.h"
#include "service/parts_body.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace nimbrel::service {
namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

std::optional<std::string_view> field(const Request& request, std::string_view name) {
  auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  return it->value();
}

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// The reply for a request that could not be read, or nullopt when the
// connection should just be closed (the client left or went quiet).
std::optional<Reply> reply_for_read_error(const beast::error_code& ec) {
  if (ec == http::error::header_limit) {
    return detail_reply(http::status::request_header_fields_too_large,
                        "request header fields are larger than 8 KiB");
  }
  if (ec == http::error::body_limit) {
    return detail_reply(http::status::payload_too_large, "request body is larger than 1 MiB");
  }
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return detail_reply(http::status::bad_request, "malformed HTTP request: " + ec.message());
  }
  return std::nullopt;
}

// True when a request names transfer codings but the last is not chunked:
// HTTP/1.1 says such a request's length cannot be determined.
bool has_unframed_transfer_coding(const http::request_header<>& header, bool chunked) {
  return header.find(http::field::transfer_encoding) != header.end() && !chunked;
}

asio::awaitable<void> write_reply(beast::tcp_stream& stream, Reply reply, unsigned version,
                                  bool keep_alive) {
  http::response<PartsBody> response(reply.status, version);
  if (!reply.body.empty()) response.set(http::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) response.insert(name, value);
  response.body() = std::move(reply.body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  stream.expires_after(kWriteTimeout);
  co_await http::async_write(stream, response, kUseTuple);
}

// Counts a connection as open for as long as it lives. The count is shared:
// sessions may outlive the listener when the loop is torn down.
class ConnectionToken {
 public:
  explicit ConnectionToken(std::shared_ptr<std::size_t> open) : open_(std::move(open)) {
    ++*open_;
  }
  ~ConnectionToken() { --*open_; }
  ConnectionToken(const ConnectionToken&) = delete;
  ConnectionToken& operator=(const ConnectionToken&) = delete;

 private:
  std::shared_ptr<std::size_t> open_;
};

// Sends each piece as one chunk, or, for an HTTP/1.0 client, which knows no
// chunked coding, as plain bytes of a body that ends when the connection does.
class SocketChunkWriter final : public ChunkWriter {
 public:
  SocketChunkWriter(beast::tcp_stream& stream, bool chunked) : stream_(stream), chunked_(chunked) {}

  asio::awaitable<void> write(std::vector<std::string> pieces) override {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (const auto& piece : pieces) {
      if (!piece.empty()) buffers.emplace_back(asio::buffer(piece));
    }
    if (buffers.empty()) co_return;  // an empty chunk would end the body
    auto [ec, n] = chunked_
                       ? co_await asio::async_write(stream_, http::make_chunk(buffers), kUseTuple)
                       : co_await asio::async_write(stream_, buffers, kUseTuple);
    if (ec) throw boost::system::system_error(asio::error::operation_aborted);
  }

 private:
  beast::tcp_stream& stream_;
  bool chunked_;
};

class Session {
 public:
  Session(tcp::socket socket, const App& app, std::shared_ptr<std::size_t> open_connections)
      : token_(std::move(open_connections)), stream_(std::move(socket)), app_(app) {}

  asio::awaitable<void> run() {
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
      parser.body_limit(kBodyLimit);

      // An idle keep-alive connection may wait long for its next request;
      // once a request has begun, all of it must arrive quickly.
      if (buffer_.size() == 0) {
        stream_.expires_after(kIdleTimeout);
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kUseTuple);
        if (ec) co_return close();
        buffer_.commit(n);
      }
      stream_.expires_after(kRequestTimeout);
      auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kUseTuple);
      if (!ec && has_unframed_transfer_coding(parser.get(), parser.chunked())) {
        // A body whose length cannot be known: reading on would take its
        // bytes for the next request (request smuggling). Refuse and close.
        co_await write_reply(stream_,
                             detail_reply(http::status::bad_request,
                                          "Transfer-Encoding must end with chunked"),
                             11, false);
        co_return close();
      }
      if (!ec && parser.get()[http::field::expect] == "100-continue" && !parser.is_done()) {
        http::response<http::empty_body> go_on(http::status::continue_, parser.get().version());
        auto [wec, wn] = co_await http::async_write(stream_, go_on, kUseTuple);
        if (wec) co_return close();
      }
      if (!ec && !parser.is_done()) {
        std::tie(ec, n) = co_await http::async_read(stream_, buffer_, parser, kUseTuple);
      }
      if (ec) {
        if (auto reply = reply_for_read_error(ec)) {
          co_await write_reply(stream_, std::move(*reply), 11, false);
        }
        co_return close();
      }

      Request request = parser.release();
      stream_.expires_never();
      // A command may run for long; if its client goes away meanwhile, the
      // handler is cancelled (which ends the command) and nothing is sent.
      auto outcome =
          co_await (app_.dispatch(request) || watch_client_gone(request.version(), true));
      if (outcome.index() == 1) co_return close();
      Reply reply = std::get<0>(std::move(outcome));
      if (reply.upgrade) {
        co_await reply.upgrade(std::move(stream_), std::move(request));
        co_return;
      }
      const bool keep_alive = request.keep_alive();
      if (reply.stream) {
        if (!co_await write_streamed(std::move(reply), request.version(), keep_alive)) {
          co_return close();
        }
      } else {
        co_await write_reply(stream_, std::move(reply), request.version(), keep_alive);
      }
      if (!keep_alive) co_return close();
    }
  }

 private:
  // Completes when the client has gone away while its request is handled.
  //  - Bytes of a next (pipelined) request are no sign of leaving; they stay
  //    unread, and from then on only a reset tells that the client is gone.
  //  - End-of-file may be a full close or a half-close by a client that still
  //    reads. They look alike until something is sent: a closed socket
  //    answers with a reset. HTTP/1.1 lets a server send an interim 1xx
  //    response at any time and obliges every client to skip it, so a
  //    "102 Processing" probes which it is. HTTP/1.0 has no interim replies;
  //    there end-of-file counts as leaving, and so it does once a streamed
  //    reply has begun (`may_probe` false), where no interim reply can go.
  asio::awaitable<void> watch_client_gone(unsigned version, bool may_probe) {
    auto& socket = stream_.socket();
    for (;;) {
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kUseTuple);
      if (ec) co_return;
      char byte = 0;
      const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n < 0) co_return;  // reset
      if (n > 0) break;      // pipelined request
      if (version < 11 || !may_probe) co_return;
      constexpr std::string_view kProbe = "HTTP/1.1 102 Processing\r\n\r\n";
      if (::send(socket.native_handle(), kProbe.data(), kProbe.size(),
                 MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(kProbe.size())) {
        co_return;
      }
      asio::steady_timer answer_time(socket.get_executor(), std::chrono::seconds(1));
      auto first = co_await (socket.async_wait(tcp::socket::wait_error, kUseTuple) ||
                             answer_time.async_wait(kUseTuple));
      if (first.index() == 0) co_return;  // reset: the client closed for good
      break;                              // half-closed, still reading
    }
    co_await socket.async_wait(tcp::socket::wait_error, kUseTuple);
  }

  // Sends a reply whose body is produced while it goes out. False when the
  // connection cannot be used any more (or, for HTTP/1.0, must close to end
  // the body).
  asio::awaitable<bool> write_streamed(Reply reply, unsigned version, bool keep_alive) {
    http::response<http::empty_body> response(reply.status, version);
    response.set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) response.insert(name, value);
    const bool chunked = version >= 11;
    response.chunked(chunked);
    response.keep_alive(keep_alive && chunked);
    http::response_serializer<http::empty_body> serializer(response);
    // A live stream may pause for long (a quiet `docker logs -f`), and a slow
    // reader is meant to slow docker down, not to be dropped.
    stream_.expires_never();
    auto [ec, n] = co_await http::async_write_header(stream_, serializer, kUseTuple);
    if (ec) co_return false;

    SocketChunkWriter writer(stream_, chunked);
    try {
      auto outcome = co_await (reply.stream(writer) || watch_client_gone(version, false));
      if (outcome.index() == 1) co_return false;
    } catch (const std::exception&) {
      co_return false;  // the producer failed or the client left mid-stream
    }
    if (!chunked) co_return false;  // closing the connection ends the body
    auto [last_ec, last_n] = co_await asio::async_write(stream_, http::make_chunk_last(), kUseTuple);
    co_return !last_ec;
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  ConnectionToken token_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  const App& app_;
};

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

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const App& app, std::size_t limit,
                                  std::shared_ptr<std::size_t> open_connections) {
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
    if (*open_connections >= limit) {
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
    auto session = std::make_shared<Session>(std::move(socket), app, open_connections);
    asio::co_spawn(acceptor.get_executor(),
                   [session]() -> asio::awaitable<void> { co_await session->run(); },
                   asio::detached);
  }
}

}  // namespace

App::App(std::string title, Settings settings)
    : title_(std::move(title)), settings_(std::move(settings)) {}

void App::add_route(http::verb method, std::string path, Handler handler) {
  routes_.push_back({method, std::move(path), std::move(handler)});
}

asio::awaitable<Reply> App::dispatch(const Request& request) const {
  CorsRequest cors_request;
  cors_request.method = request.method_string();
  cors_request.origin = field(request, "Origin");
  cors_request.request_method = field(request, "Access-Control-Request-Method");
  cors_request.request_headers = field(request, "Access-Control-Request-Headers");
  cors_request.several_origins = request.count(http::field::origin) > 1;
  CorsDecision cors = decide_cors(cors_request, settings_.allow_origins);

  Reply reply;  // a preflight's reply is empty apart from its headers
  if (cors.kind == CorsDecision::Kind::kRefuse) {
    co_return detail_reply(http::status::forbidden, "origin not allowed");
  }
  if (cors.kind != CorsDecision::Kind::kPreflight) {
    const std::string_view path = path_of(request.target());
    const Route* match = nullptr;
    std::string allowed;  // the methods of this path, for a 405's Allow
    for (const auto& route : routes_) {
      if (route.path != path) continue;
      if (route.method == request.method()) match = &route;
      if (!allowed.empty()) allowed += ", ";
      allowed += http::to_string(route.method);
    }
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
  listener->connection_limit_ = descriptor_based_connection_limit();
  asio::co_spawn(io,
                 accept_loop(listener->acceptor_, app, listener->connection_limit_,
                             listener->open_connections_),
                 asio::detached);
  return listener;
}

void Listener::stop() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace nimbrel::service
