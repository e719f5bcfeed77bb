#include "frame/session.h"

#include <sys/types.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <iterator>
#include <stdexcept>
#include <optional>
#include <memory>
#include <string>
#include <variant>

#include "frame/client_watch.h"
#include "frame/reply_writer.h"
#include "frame/request_parser.h"
#include "frame/router.h"
#include "util/report_escaped.h"
#include "util/size_text.h"
#include "util/use_tuple.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace nimbrel::frame {
namespace {

// Where a request stopped being read.
enum class ReadStage { kHeader, kBody };

// The reply for a request that could not be read, or nullopt when the
// connection should just be closed (the client left or went quiet).
std::optional<WholeReply> reply_for_read_error(const beast::error_code& ec, ReadStage stage,
                                               std::size_t body_memory_limit) {
  if (ec == http::error::header_limit) {
    return detail_reply(http::status::request_header_fields_too_large,
                        (stage == ReadStage::kHeader
                             ? "request header fields are larger than "
                             : "a chunk line or the trailer fields are larger than ") +
                            size_text(kHeaderLimit));
  }
  if (ec == http::error::body_limit) {
    return detail_reply(http::status::payload_too_large, "request body is larger than " + size_text(kBodyLimit));
  }
  if (ec == kBodyMemoryFull) {
    WholeReply reply = detail_reply(http::status::service_unavailable,
                                    "the bodies of requests in flight take " +
                                   size_text(body_memory_limit) + " already; try again shortly");
    reply.headers.emplace_back("Retry-After", "1");
    return reply;
  }
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return detail_reply(http::status::bad_request, "malformed HTTP request: " + ec.message());
  }
  return std::nullopt;
}

// Counts a connection as open for as long as it lives.
class ConnectionToken {
 public:
  explicit ConnectionToken(std::shared_ptr<Traffic> traffic) : traffic_(std::move(traffic)) {
    ++traffic_->open;
  }
  ~ConnectionToken() { --traffic_->open; }
  ConnectionToken(const ConnectionToken&) = delete;
  ConnectionToken& operator=(const ConnectionToken&) = delete;

 private:
  std::shared_ptr<Traffic> traffic_;
};

// Counts a connection among its user's for as long as it lives.
class UserToken {
 public:
  UserToken(Traffic& traffic, uid_t owner) : traffic_(traffic), owner_(owner) {
    ++traffic_.per_user[owner_];
  }
  ~UserToken() {
    const auto it = traffic_.per_user.find(owner_);
    if (--it->second == 0) traffic_.per_user.erase(it);
  }
  UserToken(const UserToken&) = delete;
  UserToken& operator=(const UserToken&) = delete;

 private:
  Traffic& traffic_;
  uid_t owner_;
};

// Counts a request as in flight from when it has been read until its reply
// has gone out (or cannot).
class InFlight {
 public:
  explicit InFlight(Traffic& traffic) : traffic_(traffic) { ++traffic_.in_flight; }
  ~InFlight() {
    if (--traffic_.in_flight == 0 && traffic_.on_quiet) traffic_.on_quiet();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  Traffic& traffic_;
};

void add_fields(ReplyFields& to, ReplyFields fields) {
  to.insert(to.end(), std::make_move_iterator(fields.begin()),
            std::make_move_iterator(fields.end()));
}

class Session final : public IdleConnections::Member {
 public:
  // `client_left` cancels what the session's coroutine awaits; it must be
  // the cancellation slot that coroutine was started with.
  Session(tcp::socket socket, const Router& router, std::shared_ptr<Traffic> traffic,
          asio::cancellation_signal& client_left)
      : token_(std::in_place, traffic),
        traffic_(std::move(traffic)),
        stream_(std::move(socket)),
        watch_(stream_, buffer_, client_left),
        writer_(stream_, watch_),
        router_(router) {}
  ~Session() { traffic_->idle.remove(*this); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Each request: read its header, let the router decide, read its body,
  // answer; each step ends the connection early when it must.
  asio::awaitable<void> run() {
    if (!co_await admit_caller()) co_return;
    for (bool kept_alive = false;; kept_alive = true) {
      if (!co_await await_request(kept_alive)) co_return close();
      RequestParser parser(&traffic_->bodies, router_.body_memory_limit());
      if (!co_await read_header(parser)) co_return;
      Decision decision = router_.screen(parser.get());
      if (auto* refusal = std::get_if<Refusal>(&decision)) {
        if (!co_await refuse(parser, std::move(refusal->reply))) co_return;
        continue;
      }
      const auto* routed = std::get_if<Routed>(&decision);
      if (!co_await read_body(parser, routed != nullptr && routed->reads_body)) co_return;
      stream_.expires_never();
      if (!co_await answer(parser.release(), std::move(decision))) co_return close();
    }
  }

 private:
  // Once per connection, before a byte of it is read: the kernel tells
  // whose program holds the other end. False when the connection has been
  // closed: past its user's share of connections with none of them idle to
  // make room, or a caller the service does not serve, which is answered
  // before it asks, so that it holds nothing for longer than the reply takes
  // to leave.
  asio::awaitable<bool> admit_caller() {
    const Caller caller = co_await router_.callers().identify(stream_.socket());
    if (caller.owner) {
      const auto it = traffic_->per_user.find(*caller.owner);
      if (it != traffic_->per_user.end() && it->second >= kConnectionsPerUser &&
          !traffic_->idle.close_longest_idle_of(*caller.owner)) {
        close_at_once();
        co_return false;
      }
      user_.emplace(*traffic_, *caller.owner);
      owner_ = caller.owner;
    }
    if (caller.admitted) co_return true;
    co_await writer_.write_whole(
        detail_reply(http::status::forbidden, router_.callers().refusal()), kHttp11, false, false);
    co_await close_unread();
    co_return false;
  }

  // Reads a request's header and checks its framing. False when the
  // connection has been answered and closed, or just closed.
  asio::awaitable<bool> read_header(RequestParser& parser) {
    if (auto ec = co_await feed(parser, ReadStage::kHeader)) {
      co_await fail_read(ec, ReadStage::kHeader);
      co_return false;
    }
    if (auto refusal = framing_refusal(parser.get(), parser.chunked())) {
      co_await writer_.write_whole(std::move(*refusal), kHttp11, false, false);
      co_await close_unread();
      co_return false;
    }
    co_return true;
  }

  // Sends a refusal decided on the header, before the body is read, so a
  // request that will not run holds no memory for its body; then drops the
  // body as it comes. False when the connection has been closed instead.
  asio::awaitable<bool> refuse(RequestParser& parser, WholeReply refusal) {
    const Request& header = parser.get();
    // A client that waits for 100 Continue will not send its body now.
    const bool keep_alive =
        header.keep_alive() && (parser.is_done() || !expects_continue(header));
    co_await writer_.write_whole(std::move(refusal), header.version(), keep_alive,
                                 header.method() == http::verb::head);
    if (!keep_alive) {
      co_await close_unread();
      co_return false;
    }
    if (!co_await discard_body(parser)) {
      co_await close_unread();  // a body past its limit may still be coming
      co_return false;
    }
    co_return true;
  }

  // Reads the body, kept when `keep` and dropped as it arrives otherwise.
  // False when the connection has been answered and closed, or just closed.
  asio::awaitable<bool> read_body(RequestParser& parser, bool keep) {
    if (parser.is_done()) co_return true;
    if (!keep) parser.drop_body();
    // A client that already sends its body does not wait for the 100.
    if (expects_continue(parser.get()) && buffer_.size() == 0) {
      if (!co_await writer_.write_continue()) {
        close();
        co_return false;
      }
    }
    if (auto ec = co_await feed(parser, ReadStage::kBody)) {
      co_await fail_read(ec, ReadStage::kBody);
      co_return false;
    }
    co_return true;
  }

  // Answers a request that could not be read, when it deserves a reply,
  // and closes the connection.
  asio::awaitable<void> fail_read(const beast::error_code& ec, ReadStage stage) {
    if (auto reply = reply_for_read_error(ec, stage, router_.body_memory_limit())) {
      co_await writer_.write_whole(std::move(*reply), kHttp11, false, false);
      co_return co_await close_unread();  // the rest of the request may still be coming
    }
    close();
  }

  // Waits for the first byte of a request while the connection is idle,
  // passing over the empty lines a client may send before a request line.
  // From the first byte on, empty lines included, the request has
  // kRequestTimeout to arrive whole. A `kept_alive` connection (one that has
  // been answered) waiting for it with nothing read may be closed to make
  // room for a new one. False when the client leaves or stays silent too
  // long, or has been answered 400 for too many empty lines.
  asio::awaitable<bool> await_request(bool kept_alive) {
    bool begun = false;
    std::size_t empty_lines = 0;
    for (;;) {
      if (!begun && buffer_.size() > 0) {
        begun = true;
        stream_.expires_after(kRequestTimeout);
      }
      empty_lines += skip_empty_lines();
      if (empty_lines > kEmptyLinesBeforeRequest) {
        co_await writer_.write_whole(detail_reply(http::status::bad_request,
                                                  "malformed HTTP request: more than " +
                                                      std::to_string(kEmptyLinesBeforeRequest) +
                                                      " empty lines before the request line"),
                                     kHttp11, false, false);
        co_await close_unread();
        co_return false;
      }
      const auto pending = buffer_.data();
      if (pending.size() > 1 || (pending.size() == 1 && *static_cast<const char*>(pending.data()) != '\r')) {
        co_return true;
      }
      if (!begun) {
        stream_.expires_after(kIdleTimeout);
        if (kept_alive) traffic_->idle.add(*this, owner_);
      }
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room()), kUseTuple);
      traffic_->idle.remove(*this);
      if (ec) co_return false;
      buffer_.commit(n);
    }
  }

  // Drops the empty lines at the front of the buffer; returns how many.
  std::size_t skip_empty_lines() {
    for (std::size_t skipped = 0;; ++skipped) {
      const auto pending = buffer_.data();
      const auto* bytes = static_cast<const char*>(pending.data());
      if (pending.size() >= 1 && bytes[0] == '\n') {
        buffer_.consume(1);
      } else if (pending.size() >= 2 && bytes[0] == '\r' && bytes[1] == '\n') {
        buffer_.consume(2);
      } else {
        return skipped;
      }
    }
  }

  // Closes an idle connection to make room for a new one (see
  // IdleConnections). Its places among the open connections are free at
  // once; the wait for its next request ends with the socket.
  bool close_idle() override {
    boost::system::error_code ec;
    if (buffer_.size() > 0 || stream_.socket().available(ec) > 0 || ec) return false;
    user_.reset();
    token_.reset();
    close();
    return true;
  }

  std::size_t room() const { return buffer_.max_size() - buffer_.size(); }

  // Gives the parser buffered bytes, reading more as it needs them, until the
  // header (kHeader) or the whole request (kBody) has been read. The buffer
  // holds at most kHeaderLimit bytes: what the parser must see whole (the
  // header, a chunk line, the trailer section) can be no longer.
  asio::awaitable<beast::error_code> feed(RequestParser& parser, ReadStage stage) {
    parser.eager(stage == ReadStage::kBody);
    const auto finished = [&] {
      return stage == ReadStage::kHeader ? parser.is_header_done() : parser.is_done();
    };
    for (;;) {
      if (buffer_.size() > 0) {
        beast::error_code ec;
        const std::size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec && ec != http::error::need_more) co_return ec;
        if (finished()) co_return beast::error_code();
        if (!ec && used > 0 && buffer_.size() > 0) continue;
      }
      if (room() == 0) co_return http::error::header_limit;
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room()), kUseTuple);
      if (ec == asio::error::eof) co_return http::error::partial_message;
      if (ec) co_return ec;
      buffer_.commit(n);
    }
  }

  // Awaits the handler of a routed request (or takes a preflight's answer)
  // and sends the reply with the decision's cross-origin fields. False when
  // the connection must close: the client left, the reply says so, or the
  // service stops. The decision, and so the request's ticket, is held until
  // the reply has gone out.
  asio::awaitable<bool> answer(Request request, Decision decision) {
    InFlight in_flight(*traffic_);
    Reply reply;
    ReplyFields cors;
    if (auto* preflight = std::get_if<Preflight>(&decision)) {
      reply = std::move(preflight->reply);
    } else {
      auto& routed = std::get<Routed>(decision);
      cors = std::move(routed.cors);
      // A command may run for long; if its client goes away meanwhile, the
      // handler is cancelled (which ends the command) and nothing is sent.
      auto watched = co_await watch_.while_client_stays(
          [&handler = *routed.handler, &request] { return handler(request); });
      switch (watched.ending) {
        case WorkEnding::kDone:
          reply = std::move(*watched.value);
          break;
        case WorkEnding::kClientLeft:
          co_return false;
        case WorkEnding::kCancelled:
        case WorkEnding::kFailed:
          reply = handler_failure(watched.ending == WorkEnding::kCancelled, watched.failure);
          break;
      }
    }
    const bool keep_alive = request.keep_alive() && !traffic_->stopping;
    const bool head = request.method() == http::verb::head;
    const unsigned version = request.version();
    if (auto* whole = std::get_if<WholeReply>(&reply)) {
      add_fields(whole->headers, std::move(cors));
      const bool written =
          co_await writer_.write_whole(std::move(*whole), version, keep_alive, head);
      co_return written && keep_alive && !traffic_->stopping;
    }
    if (auto* streamed = std::get_if<StreamedReply>(&reply)) {
      add_fields(streamed->headers, std::move(cors));
      const bool whole =
          co_await writer_.write_streamed(std::move(*streamed), version, keep_alive, head);
      co_return whole && !traffic_->stopping;
    }
    // The connection belongs to the upgraded protocol from here on, and
    // counts as in flight until that ends. What ends it is caught here too;
    // nothing can be sent any more, so a failure is only reported.
    upgraded_ = true;
    auto& take_over = std::get<UpgradeReply>(reply).take_over;
    const auto ended =
        co_await watch_.caught([&] { return take_over(std::move(stream_), std::move(request)); });
    if (ended.ending == WorkEnding::kFailed) {
      ReportEscaped("closed a connection")(std::make_exception_ptr(std::runtime_error(ended.failure)));
    }
    co_return false;
  }

  // Reads the rest of a refused request's body and drops it piece by piece,
  // so the connection can carry the next request. False when the connection
  // cannot go on (the client left, the body is malformed or too large).
  asio::awaitable<bool> discard_body(RequestParser& parser) {
    if (parser.is_done()) co_return true;
    parser.drop_body();
    stream_.expires_after(kRequestTimeout);
    const auto ec = co_await feed(parser, ReadStage::kBody);
    stream_.expires_never();
    co_return !ec;
  }

  // Closes after a reply sent before the request was read whole. Closing a
  // socket with unread bytes resets the connection, and the reset may destroy
  // the reply before the client has read it; so the sending side is shut,
  // and what still comes is read into a small buffer and dropped until the
  // client closes, for kDiscardTime and kDiscardLimit bytes at most.
  asio::awaitable<void> close_unread() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    stream_.expires_after(kDiscardTime);
    for (std::size_t dropped = 0; dropped < kDiscardLimit;) {
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(room()), kUseTuple);
      if (ec) break;
      dropped += n;
    }
    stream_.close();
  }

  // Closes with a reset, reading and sending nothing: for a connection the
  // service will not serve at all.
  void close_at_once() {
    beast::error_code ignored;
    stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    stream_.close();
  }

  void close() {
    if (upgraded_) return;  // the stream has been handed on
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  std::optional<ConnectionToken> token_;
  std::shared_ptr<Traffic> traffic_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kHeaderLimit};
  ClientWatch watch_;
  ReplyWriter writer_;
  const Router& router_;
  std::optional<UserToken> user_;
  std::optional<uid_t> owner_;  // whom user_ counts, when the service asks
  bool upgraded_ = false;
};

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket socket, const Router& router,
                                       std::shared_ptr<Traffic> traffic) {
  // The session runs in a coroutine of its own, started with the slot of
  // the signal its client watch emits when the client leaves; the signal
  // outlives that coroutine.
  asio::cancellation_signal client_left;
  Session session(std::move(socket), router, std::move(traffic), client_left);
  co_await asio::co_spawn(co_await asio::this_coro::executor, session.run(),
                          asio::bind_cancellation_slot(client_left.slot(), asio::use_awaitable));
}

}  // namespace nimbrel::frame
