#include "docker_ops/terminal.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "docker_ops/command_check.h"
#include "docker_ops/console_line.h"
#include "docker_ops/outcome.h"
#include "docker_ops/terminal_messages.h"
#include "process/child_lifecycle.h"
#include "process/output_reader.h"
#include "process/pty_child.h"
#include "util/fair_turns.h"
#include "util/use_tuple.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace boost::asio::experimental::awaitable_operators;

namespace nimbrel::docker_ops {
namespace {

using frame::http::status;
using process::ChildLifecycle;
using process::kReadChunk;
using process::TerminalChild;
using tcp = asio::ip::tcp;
// Bounds the opening handshake, the wait for the first message and the
// closing handshake.
constexpr std::chrono::seconds kHandshakeTimeout{10};
// A ping goes out after half of this without a word from the client; the
// client is taken for gone after all of it. While the input backlog is full
// nothing is read, so a program that takes no input for this long while the
// client has pasted past the backlog ends the terminal the same way.
constexpr std::chrono::seconds kSilenceLimit{60};
// Client messages the child has not taken yet (each at most
// kTerminalMessageLimit, so at most 1 MiB). Past it the client's messages
// wait in the socket, so a flood of input slows the client down.
constexpr std::size_t kInputBacklog = 16;

std::string joined(const std::vector<std::string>& pieces) {
  std::string text;
  for (const auto& piece : pieces) text += piece;
  return text;
}

// A terminal's refusal is the record POST /execute would answer with.
std::string refusal_record(const CheckedCommand& checked) {
  return joined(checked.refusal == CommandRefusal::kNotText ? detail_record(checked.refusal_text)
                                                            : error_record(checked.refusal_text));
}

// A docker that cannot start for what was asked of it is refused as the
// client's mistake; one that cannot start for want of a resource, as the
// service's.
websocket::close_code start_failure_code(const Failure& failure) {
  return failure.kind == FailureKind::kBadInput ? websocket::close_code::policy_error
                                                : websocket::close_code::internal_error;
}

// A one-time event that any number of coroutines may await.
class Latch {
 public:
  explicit Latch(const asio::any_io_executor& executor) : channel_(executor) {}
  void set() { channel_.close(); }
  asio::awaitable<void> wait() {
    if (!channel_.is_open()) co_return;
    co_await channel_.async_receive(kUseTuple);  // ends with channel_closed
  }

 private:
  asio::experimental::channel<void(boost::system::error_code)> channel_;
};

// A terminal that no process holds any more reports itself writable for
// ever, while writes to its full input queue keep failing with EAGAIN.
bool hung_up(asio::posix::stream_descriptor& master) {
  pollfd polled{master.native_handle(), POLLOUT, 0};
  return ::poll(&polled, 1, 0) == 1 && (polled.revents & (POLLHUP | POLLERR)) != 0;
}

// False once the peer has reset the connection or ended its side of it.
bool connected(tcp::socket& socket) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return false;
  return info.tcpi_state == TCP_ESTABLISHED;
}

// RFC 6455 4.1: the base64 text of 16 bytes, so 22 digits and "==".
bool is_websocket_key(std::string_view key) {
  constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  return key.size() == 24 && key.ends_with("==") &&
         key.find_first_not_of(kDigits) == 22;
}

class Terminal {
 public:
  Terminal(beast::tcp_stream stream, TerminalLimit::Lease lease,
                  std::ostream& console)
      : ws_(std::move(stream)),
        console_(console),
        input_(ws_.get_executor(), kInputBacklog),
        ended_(ws_.get_executor()),
        lease_(std::move(lease)) {
    lease_.set_stopper([this](bool force) { stop(force); });
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  asio::awaitable<void> run(frame::Request request) {
    ws_.set_option(websocket::stream_base::timeout{kHandshakeTimeout, kSilenceLimit, true});
    ws_.read_message_max(kTerminalMessageLimit);
    ws_.auto_fragment(false);
    auto [ec] = co_await ws_.async_accept(request, kUseTuple);
    if (ec) co_return;
    auto started = co_await start_child();
    if (!started) co_return;
    auto child = ChildLifecycle::on_terminal(std::move(*started), ws_.get_executor());
    if (!child) {
      co_await refuse(joined(error_record(child.error())), start_failure_code(child.failure()));
      co_return;
    }
    child_ = std::move(*child);
    // A client's close frame says it has gone, before the connection's end.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) end(Ending::kClientLeft);
    });
    // The connection's one reader runs until the WebSocket is over; the rest
    // of the terminal beside it, until docker is reaped.
    co_await (read_client() && serve());
  }

 private:
  // How the terminal ends: decided once, by the first of these to happen.
  enum class Ending {
    kChildEnded,  // docker has ended and its output is read: the outcome goes out
    kOutOfStep,   // the client sent what the protocol does not allow: closed with 1008
    kClientLeft,  // the connection is over (a close, a reset, silence, a message too large)
  };

  // Reads and checks the first message and starts docker for it. nullopt
  // when the client left or was refused (the refusal has been sent).
  asio::awaitable<std::optional<TerminalChild>> start_child() {
    beast::flat_buffer buffer;
    beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
    auto [ec, n] = co_await ws_.async_read(buffer, kUseTuple);
    beast::get_lowest_layer(ws_).expires_never();
    if (ec) co_return std::nullopt;
    if (!ws_.got_text()) {
      co_await refuse(joined(detail_record("the first message must be a text message")),
                      websocket::close_code::policy_error);
      co_return std::nullopt;
    }
    auto message = parse_first_message(beast::buffers_to_string(buffer.data()));
    if (!message) {
      co_await refuse(joined(detail_record(message.error())), websocket::close_code::policy_error);
      co_return std::nullopt;
    }
    const boost::json::value* command = message->if_contains("textoComando");
    console_ << console_line(command) << std::flush;
    auto checked = check_command(command);
    if (checked.refusal) {
      co_await refuse(refusal_record(checked), websocket::close_code::policy_error);
      co_return std::nullopt;
    }
    auto size = window_size_of(*message);
    if (!size) {
      co_await refuse(joined(detail_record(size.error())), websocket::close_code::policy_error);
      co_return std::nullopt;
    }
    auto started = process::start_on_terminal(*checked.command, *size);
    if (!started) {
      co_await refuse(joined(error_record(started.error())), start_failure_code(started.failure()));
      co_return std::nullopt;
    }
    co_return std::move(*started);
  }

  asio::awaitable<void> refuse(std::string record, websocket::close_code code) {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(record), kUseTuple);
    if (ec) co_return;
    co_await ws_.async_close(code, kUseTuple);
  }

  // Every message of the client, from the one after the first to the end of
  // the connection (also through the closing handshake, whose answer a read
  // takes in).
  asio::awaitable<void> read_client() {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws_.async_read(
          buffer, asio::bind_cancellation_slot(reader_cancel_.slot(), kUseTuple));
      if (ec) break;
      if (ending_) continue;  // the terminal is ending: what still comes is dropped
      if (ws_.got_binary()) {
        if (!co_await hand_input(beast::buffers_to_string(buffer.data()))) break;
        continue;
      }
      auto size = parse_resize(beast::buffers_to_string(buffer.data()));
      if (!size) {
        end(Ending::kOutOfStep, size.error());
        continue;
      }
      [[maybe_unused]] auto set =
          process::set_window_size(child_->master().native_handle(), *size);
    }
    end(Ending::kClientLeft);
  }

  // Queues input for the terminal. While the backlog is full it waits for
  // room, nothing reads the socket, and so its failure is watched for
  // directly. False when the client has gone meanwhile.
  asio::awaitable<bool> hand_input(std::string bytes) {
    auto handed = co_await (
        input_.async_send(boost::system::error_code{}, std::move(bytes), kUseTuple) ||
        client_lost() || ended_.wait());
    co_return handed.index() != 1;
  }

  // Completes once the client's connection has been reset or has failed, or
  // the client has ended its side of it.
  asio::awaitable<void> client_lost() {
    tcp::socket& socket = beast::get_lowest_layer(ws_).socket();
    while (connected(socket)) {
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_error, kUseTuple);
      if (ec) co_return;
    }
  }

  // docker's life on the terminal, until it is reaped.
  asio::awaitable<void> serve() {
    auto live = co_await (child_->run_to_exit(pump_output()) || write_input() || ended_.wait());
    if (live.index() == 0) end(Ending::kChildEnded);
    switch (*ending_) {
      case Ending::kChildEnded:
        co_await send_outcome(std::get<0>(live));
        break;
      case Ending::kOutOfStep:
        co_await (close(websocket::close_reason(websocket::close_code::policy_error,
                                                close_reason_)) &&
                  child_->end_gently());
        break;
      case Ending::kClientLeft: {
        // Hung up, as closing a terminal window does, then ended.
        co_await child_->end_gently();
        // A client that has closed but keeps the connection open holds
        // nothing either.
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        break;
      }
    }
  }

  // docker's output, as fast as the client takes it: the next read of the
  // terminal waits until the client has taken the last piece, so a fast
  // writer waits for the client instead of growing memory.
  asio::awaitable<void> pump_output() {
    std::vector<char> chunk(kReadChunk);
    FairTurns turns(ws_.get_executor());
    // Until EIO (no process holds the terminal any more), or cancelled. What
    // is there already goes in the same message: fewer, larger writes.
    co_await process::read_output(*child_, process::OutputPipe::kStdout, turns, chunk,
                                  [this](std::string_view bytes) { return send_output(bytes); },
                                  process::ReadPlan{.gather = true});
  }

  asio::awaitable<bool> send_output(std::string_view bytes) {
    produced_output_ = true;
    ws_.binary(true);
    // Never cancelled halfway: a message cut short would leave no
    // connection for the close that follows.
    auto [write_ec, written] = co_await ws_.async_write(
        asio::buffer(bytes.data(), bytes.size()),
        asio::bind_cancellation_slot(asio::cancellation_slot(), kUseTuple));
    if (write_ec) {
      end(Ending::kClientLeft);
      // Fails the pending read too, so the reader ends with the rest.
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      co_return false;
    }
    co_return true;
  }

  // Hands queued input to the terminal as the child takes it; once the
  // terminal is hung up, nothing takes it and it is dropped.
  asio::awaitable<void> write_input() {
    bool taken = true;
    for (;;) {
      auto [ec, bytes] = co_await input_.async_receive(kUseTuple);
      if (ec) co_return;
      if (taken) taken = co_await write_to_terminal(bytes);
    }
  }

  asio::awaitable<bool> write_to_terminal(std::string_view bytes) {
    asio::posix::stream_descriptor& master = child_->master();
    while (!bytes.empty()) {
      boost::system::error_code ec;
      const std::size_t n = master.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
      if (!ec && n > 0) {
        bytes.remove_prefix(n);
        continue;
      }
      if (ec != asio::error::would_block || hung_up(master)) co_return false;
      auto [wait_ec] =
          co_await master.async_wait(asio::posix::stream_descriptor::wait_write, kUseTuple);
      if (wait_ec) co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> send_outcome(int exit_status) {
    const OutcomeClass outcome = classify_outcome(exit_status, true, !produced_output_);
    const std::string last = joined(outcome_record(outcome, exit_status));
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(last), kUseTuple);
    if (ec) co_return;
    co_await close(stopping_ ? websocket::close_code::going_away : websocket::close_code::normal);
  }

  // The one closing handshake the service starts on a terminal. It may meet
  // a read that fails the connection (a frame the protocol forbids, already
  // received) and then each waits for the other's lock; Beast's own time
  // bound does not end that, so past it both are cancelled, which ends them
  // with the connection.
  asio::awaitable<void> close(const websocket::close_reason& reason) {
    asio::steady_timer bound(ws_.get_executor(), kHandshakeTimeout + std::chrono::seconds(1));
    auto closed = co_await (ws_.async_close(reason, kUseTuple) || bound.async_wait(kUseTuple));
    if (closed.index() == 1) reader_cancel_.emit(asio::cancellation_type::terminal);
  }

  void end(Ending ending, std::string_view reason = {}) {
    if (ending_) return;
    ending_ = ending;
    close_reason_ = std::string(reason.substr(0, 120));  // a close frame holds 123 bytes
    ended_.set();
    // Input nobody will take: a reader waiting to hand some over goes on.
    input_.cancel();
  }

  // The service is stopping: docker is asked to end as a hung-up terminal's
  // session is; its output and outcome still go out.
  void stop(bool force) {
    stopping_ = true;
    if (!child_) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    } else if (force) {
      child_->kill();
    } else {
      child_->ask_to_end();
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::ostream& console_;
  std::unique_ptr<ChildLifecycle> child_;
  asio::experimental::channel<void(boost::system::error_code, std::string)> input_;
  Latch ended_;
  asio::cancellation_signal reader_cancel_;
  std::optional<Ending> ending_;
  std::string close_reason_;
  bool produced_output_ = false;
  bool stopping_ = false;
  TerminalLimit::Lease lease_;
};

asio::awaitable<void> run_terminal(beast::tcp_stream stream, frame::Request request,
                                   std::shared_ptr<TerminalLimit::Lease> lease,
                                   std::ostream& console) {
  Terminal terminal(std::move(stream), std::move(*lease), console);
  co_await terminal.run(std::move(request));
}

}  // namespace

asio::awaitable<frame::Reply> open_terminal(const frame::Request& request,
                                              TerminalLimit& terminals,
                                              std::ostream& console) {
  if (!websocket::is_upgrade(request)) {
    auto reply =
        frame::detail_reply(status::upgrade_required, "GET /terminal takes a WebSocket upgrade");
    reply.headers.emplace_back("Upgrade", "websocket");
    co_return reply;
  }
  if (request[frame::http::field::sec_websocket_version] != "13") {
    auto reply =
        frame::detail_reply(status::upgrade_required, "only WebSocket version 13 is spoken");
    reply.headers.emplace_back("Sec-WebSocket-Version", "13");
    co_return reply;
  }
  const std::string_view key = request[frame::http::field::sec_websocket_key];
  if (key.empty()) {
    co_return frame::detail_reply(status::bad_request, "Sec-WebSocket-Key is missing");
  }
  if (!is_websocket_key(key)) {
    co_return frame::detail_reply(status::bad_request,
                                  "Sec-WebSocket-Key must be the base64 text of 16 bytes");
  }
  auto lease = terminals.try_open();
  if (!lease) {
    co_return frame::detail_reply(
        status::service_unavailable,
        terminals.shutting_down()
            ? "the service is stopping"
            : "at most " + std::to_string(terminals.capacity()) + " terminals may be open at once");
  }
  auto shared = std::make_shared<TerminalLimit::Lease>(std::move(*lease));
  co_return frame::UpgradeReply{
      [shared, &console](beast::tcp_stream stream, frame::Request upgrade) {
        return run_terminal(std::move(stream), std::move(upgrade), shared, console);
      }};
}

}  // namespace nimbrel::docker_ops
