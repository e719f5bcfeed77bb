#include "frame/session.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "frame/pieces_body.h"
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

// A whole reply up to this size leaves as one buffer put together here,
// header and body: for the short replies most requests get, Beast's
// serializer costs more than their bytes are worth. A larger one goes out
// through the serializer, in batches (see PiecesBody).
constexpr std::uint64_t kOneBufferReply = 16 * 1024;

// Whether `status` is one whose reply may have no body at all (1xx, 204,
// 304): Beast refuses a body for it, and the reply goes its way.
bool bodiless_status(http::status status) {
  return http::to_status_class(status) == http::status_class::informational ||
         status == http::status::no_content || status == http::status::not_modified;
}

// A field of the reply's own that Beast's keep_alive() or prepare_payload()
// would change: such a reply goes through Beast.
bool framing_field(std::string_view name) {
  return beast::iequals(name, "Connection") || beast::iequals(name, "Content-Length") ||
         beast::iequals(name, "Transfer-Encoding");
}

// A short whole reply as one text, byte for byte what Beast's serializer
// writes for the message write_whole would build: the status line with the
// reason Beast knows for the code, Content-Type (with a body), the reply's
// fields in order, the Connection field keep_alive() sets, the Content-Length
// prepare_payload() sets, the empty line, and the body unless to HEAD.
// Nullopt for a reply that is not short or not plain.
std::optional<std::string> one_buffer_reply(const WholeReply& reply, unsigned version,
                                            bool keep_alive, bool head) {
  const std::uint64_t size = PiecesBody::size(reply.body);
  if (size > kOneBufferReply || (version != 10 && version != 11)) return std::nullopt;
  if (bodiless_status(reply.status) && size > 0) return std::nullopt;
  for (const auto& field : reply.headers) {
    if (framing_field(field.first)) return std::nullopt;
  }
  std::string text;
  text.reserve(256 + (head ? 0 : size));
  text += version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  text += std::to_string(static_cast<unsigned>(reply.status));
  text += ' ';
  text += http::obsolete_reason(reply.status);
  text += "\r\n";
  const auto add_field = [&text](std::string_view name, std::string_view value) {
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
  };
  if (!reply.body.empty()) add_field("Content-Type", reply.content_type);
  for (const auto& [name, value] : reply.headers) add_field(name, value);
  if (version == 10 && keep_alive) add_field("Connection", "keep-alive");
  if (version == 11 && !keep_alive) add_field("Connection", "close");
  add_field("Content-Length", std::to_string(size));
  text += "\r\n";
  if (!head) {
    for (const auto& piece : reply.body) text += piece;
  }
  return text;
}

// Whether a socket has been reset or has failed, asked without waiting.
bool failed_now(int fd) {
  pollfd polled{fd, 0, 0};
  return ::poll(&polled, 1, 0) == 1 && (polled.revents & (POLLERR | POLLHUP)) != 0;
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

// How work awaited in the session's one catch ended.
enum class Ending { kDone, kClientLeft, kCancelled, kFailed };

template <typename T>
struct Watched {
  Ending ending = Ending::kDone;
  std::optional<T> value;  // with kDone
  std::string failure;     // with kCancelled and kFailed: what was thrown
};

// Shared by a session and its watch's completion handler, which may run
// after the session has gone on or ended; `active` says whether the handler
// may still touch the session.
struct ClientWatch {
  asio::cancellation_signal* gone;  // the session's own: emitted only while active
  bool active = true;
  bool waiting = false;  // a wait on the socket has been started
  bool left = false;
};

// What the work that `Start` starts (a handler, the writer of a streamed
// body, an upgraded protocol) completes with: its value, or monostate for
// work without one.
template <typename Start>
using WorkValue = std::conditional_t<
    std::is_void_v<typename std::invoke_result_t<Start&>::value_type>, std::monostate,
    typename std::invoke_result_t<Start&>::value_type>;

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
      : client_left_(client_left),
        token_(std::in_place, traffic),
        traffic_(std::move(traffic)),
        stream_(std::move(socket)),
        executor_(stream_.get_executor()),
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
    co_await write_whole(detail_reply(http::status::forbidden, router_.callers().refusal()),
                         kHttp11, false, false);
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
      co_await write_whole(std::move(*refusal), kHttp11, false, false);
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
    co_await write_whole(std::move(refusal), header.version(), keep_alive,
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
      http::response<http::empty_body> go_on(http::status::continue_, kHttp11);
      auto [ec, n] = co_await http::async_write(stream_, go_on, kUseTuple);
      if (ec) {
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
      co_await write_whole(std::move(*reply), kHttp11, false, false);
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
        co_await write_whole(detail_reply(http::status::bad_request,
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
      auto watched = co_await while_client_stays(
          [&handler = *routed.handler, &request] { return handler(request); });
      switch (watched.ending) {
        case Ending::kDone:
          reply = std::move(*watched.value);
          break;
        case Ending::kClientLeft:
          co_return false;
        case Ending::kCancelled:
        case Ending::kFailed:
          reply = handler_failure(watched.ending == Ending::kCancelled, watched.failure);
          break;
      }
    }
    const bool keep_alive = request.keep_alive() && !traffic_->stopping;
    const bool head = request.method() == http::verb::head;
    const unsigned version = request.version();
    if (auto* whole = std::get_if<WholeReply>(&reply)) {
      add_fields(whole->headers, std::move(cors));
      const bool written = co_await write_whole(std::move(*whole), version, keep_alive, head);
      co_return written && keep_alive && !traffic_->stopping;
    }
    if (auto* streamed = std::get_if<StreamedReply>(&reply)) {
      add_fields(streamed->headers, std::move(cors));
      co_return co_await write_streamed(std::move(*streamed), version, keep_alive, head);
    }
    // The connection belongs to the upgraded protocol from here on, and
    // counts as in flight until that ends. What ends it is caught here too;
    // nothing can be sent any more, so a failure is only reported.
    upgraded_ = true;
    auto& take_over = std::get<UpgradeReply>(reply).take_over;
    const auto ended =
        co_await caught([&] { return take_over(std::move(stream_), std::move(request)); });
    if (ended.ending == Ending::kFailed) {
      ReportEscaped("closed a connection")(std::make_exception_ptr(std::runtime_error(ended.failure)));
    }
    co_return false;
  }

  // Awaits the work `start` starts (a handler, or the writer of a streamed
  // body) while watching the connection, and cancels it when the client
  // leaves.
  template <typename Start>
  asio::awaitable<Watched<WorkValue<Start>>> while_client_stays(Start start) {
    auto watch = std::make_shared<ClientWatch>(ClientWatch{&client_left_});
    // The watch starts on the loop's next turn: most work (a quick command
    // that has ended by the time the service looks) is done before that,
    // and then costs no wait on the socket and no cancellation of it.
    asio::post(executor_, [this, watch] {
      if (watch->active) watch_client(watch);
    });
    return caught(std::move(start), std::move(watch));
  }

  // Awaits the work `start` starts (a handler, the writer of a streamed
  // body, an upgraded protocol), cancelled through `slot`, and ends `watch`
  // (when given) with it. This is where an exception that ends such work is
  // caught, the only such place: a cancellation (the client left, the
  // service stops, a write failed) or a failure that nobody answered before.
  // `start` is called in here, so that even what it throws before its work
  // begins arrives where the work's own failures do.
  //
  // The work runs in the session's own coroutine, not one of its own: a
  // coroutine spawned per request would cost a command an allocation and a
  // turn of the loop on the way back. A cancellation of it stays with the
  // session's coroutine, and is reset here, so that the session's next
  // steps are not refused for it. One coroutine does all of this: each
  // layer of them costs every request a frame and a resumption.
  template <typename Start>
  asio::awaitable<Watched<WorkValue<Start>>> caught(Start start,
                                                    std::shared_ptr<ClientWatch> watch = {}) {
    Watched<WorkValue<Start>> watched;
    try {
      if constexpr (std::is_same_v<WorkValue<Start>, std::monostate>) {
        co_await start();
        watched.value = std::monostate{};
      } else {
        watched.value = co_await start();
      }
    } catch (const boost::system::system_error& e) {
      const bool cancelled = e.code() == asio::error::operation_aborted;
      watched.ending = cancelled ? Ending::kCancelled : Ending::kFailed;
      watched.failure = e.what();
    } catch (const std::exception& e) {
      watched.ending = Ending::kFailed;
      watched.failure = e.what();
    }
    // Ended at once, before the result travels back through the loop: work
    // done without waiting for the loop never starts the wait on the socket.
    if (watch) watch->active = false;
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_await asio::this_coro::reset_cancellation_state();
    }
    if (watch) {
      if (watch->left) {
        watched.ending = Ending::kClientLeft;
      } else if (watch->waiting) {
        boost::system::error_code ignored;
        stream_.socket().cancel(ignored);  // ends the wait; its handler sees the watch inactive
      }
    }
    co_return watched;
  }

  // Watches for the client to leave: end-of-file (HTTP gives a client no way
  // to stop sending and still wait for a reply, and proxies treat it as
  // leaving too) or a reset. Bytes that arrive meanwhile, a pipelined next
  // request, are kept for it, up to the buffer's bound; past that only a
  // reset is noticed. A plain wait with a completion handler, not a
  // coroutine: it costs a command's round trip next to nothing.
  void watch_client(std::shared_ptr<ClientWatch> watch) {
    watch->waiting = true;
    const auto wait = room() == 0 ? tcp::socket::wait_error : tcp::socket::wait_read;
    stream_.socket().async_wait(wait, [this, watch, wait](const boost::system::error_code& ec) {
      if (!watch->active) return;  // the session has moved on, or is gone
      // The loop's readiness is a hint (it may come late, for a socket since
      // closed whose number was reused): a failure is taken from the socket.
      if (!ec && wait == tcp::socket::wait_error && !failed_now(stream_.socket().native_handle())) {
        watch_client(watch);
        return;
      }
      if (!ec && wait == tcp::socket::wait_read) {
        // Read here, in the same turn as the wait's completion: a
        // cancellation after it can lose no byte.
        const auto space = buffer_.prepare(room());
        const ssize_t n =
            ::recv(stream_.socket().native_handle(), space.data(), space.size(), MSG_DONTWAIT);
        if (n > 0) buffer_.commit(static_cast<std::size_t>(n));
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
          watch_client(watch);
          return;
        }
      }
      watch->left = true;
      watch->active = false;
      watch->gone->emit(asio::cancellation_type::terminal);
    });
  }

  // Sends a whole reply; to HEAD, its header alone with the Content-Length
  // the body has. False when it could not be written.
  asio::awaitable<bool> write_whole(WholeReply reply, unsigned version, bool keep_alive,
                                    bool head) {
    if (auto text = one_buffer_reply(reply, version, keep_alive, head)) {
      co_return co_await write_text(*text, std::move(reply.held));
    }
    http::response<PiecesBody> response(reply.status, version);
    if (!reply.body.empty()) response.set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) response.insert(name, value);
    response.body() = std::move(reply.body);
    response.keep_alive(keep_alive);
    response.prepare_payload();
    reply.held.reset();
    stream_.expires_after(kWriteTimeout);
    beast::error_code ec;
    if (head) {
      http::response_serializer<PiecesBody> serializer(response);
      std::tie(ec, std::ignore) =
          co_await http::async_write_header(stream_, serializer, kUseTuple);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write(stream_, response, kUseTuple);
    }
    stream_.expires_never();
    co_return !ec;
  }

  // Sends `text`: what the socket takes at once right away, the rest (if
  // any) through the loop within kWriteTimeout. A short reply to a client
  // that reads is taken whole, and then costs no timer and no turn of the
  // loop. `held` is released after the first offer to the socket. False
  // when it could not be written.
  asio::awaitable<bool> write_text(std::string_view text, std::shared_ptr<void> held) {
    ssize_t sent;
    do {
      sent = ::send(stream_.socket().native_handle(), text.data(), text.size(),
                    MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    const bool failed = sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
    if (sent > 0) text.remove_prefix(static_cast<std::size_t>(sent));
    // The kernel wakes a local client that was waiting for this reply on
    // this processor, counting on the sender to wait next. It runs at once,
    // instead of after the release of `held` and the next read.
    if (!failed && text.empty()) sched_yield();
    held.reset();
    if (failed) co_return false;
    if (text.empty()) co_return true;
    stream_.expires_after(kWriteTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(text), kUseTuple);
    stream_.expires_never();
    co_return !ec;
  }

  // Sends a reply whose body is produced while it goes out. False when the
  // connection cannot be used any more (or, for HTTP/1.0, must close to end
  // the body).
  asio::awaitable<bool> write_streamed(StreamedReply reply, unsigned version, bool keep_alive,
                                       bool head) {
    http::response<http::empty_body> response(reply.status, version);
    response.set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) response.insert(name, value);
    const bool chunked = version >= kHttp11;
    response.chunked(chunked);
    response.keep_alive(keep_alive && chunked && !head);
    http::response_serializer<http::empty_body> serializer(response);
    // A live stream may pause for long (a quiet `docker logs -f`), and a slow
    // reader is meant to slow docker down, not to be dropped.
    stream_.expires_never();
    auto [ec, n] = co_await http::async_write_header(stream_, serializer, kUseTuple);
    if (ec || head) co_return false;  // no body to HEAD, and none produced

    SocketChunkWriter writer(stream_, chunked);
    // Ended early (the client left, a write failed, the producer failed):
    // the connection cannot carry a complete body any more.
    auto watched = co_await while_client_stays(
        [&write_body = reply.write_body, &writer] { return write_body(writer); });
    if (watched.ending != Ending::kDone) co_return false;
    if (!chunked) co_return false;  // closing the connection ends the body
    auto [last_ec, last_n] =
        co_await asio::async_write(stream_, http::make_chunk_last(), kUseTuple);
    co_return !last_ec && keep_alive && !traffic_->stopping;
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

  asio::cancellation_signal& client_left_;
  std::optional<ConnectionToken> token_;
  std::shared_ptr<Traffic> traffic_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kHeaderLimit};
  asio::any_io_executor executor_;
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
