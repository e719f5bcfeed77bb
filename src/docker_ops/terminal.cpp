#include "docker_ops/terminal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include <string_view>
#include <vector>

#include "docker_ops/command_check.h"
#include "docker_ops/console_line.h"
#include "docker_ops/outcome.h"
#include "docker_ops/teardown_notice.h"
#include "docker_ops/terminal_messages.h"
#include "docker_ops/terminal_run.h"
#include "frame/client_gone.h"
#include "util/latch.h"
#include "util/use_tuple.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace boost::asio::experimental::awaitable_operators;

namespace nimbrel::docker_ops {
namespace {

using frame::http::status;
// Bounds the opening handshake, the wait for the first message and the
// closing handshake.
constexpr std::chrono::seconds kHandshakeTimeout{10};
// A ping goes out after half of this without a word from the client; the
// client is taken for gone after all of it. While the input backlog is full
// nothing is read, so a program that takes no input for this long while the
// client has pasted past the backlog ends the terminal the same way.
constexpr std::chrono::seconds kSilenceLimit{60};
// The run's input backlog holds kInputBacklog client messages, each at most
// kTerminalMessageLimit, so at most 1 MiB; past it the client's messages wait
// in the socket, so a flood of input slows the client down.
static_assert(kInputBacklog * kTerminalMessageLimit <= 1024 * 1024);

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

// RFC 6455 4.1: the base64 text of 16 bytes, so 22 digits and "==".
bool is_websocket_key(std::string_view key) {
  constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  return key.size() == 24 && key.ends_with("==") &&
         key.find_first_not_of(kDigits) == 22;
}

// A terminal run driven over a WebSocket: the handshake, the messages both
// ways and the close codes. The run itself knows nothing of the connection.
class WebSocketTerminal {
 public:
  WebSocketTerminal(beast::tcp_stream stream, TerminalLimit::Lease lease,
                  std::ostream& console)
      : ws_(std::move(stream)),
        console_(console),
        ended_(ws_.get_executor()),
        lease_(std::in_place, std::move(lease)) {
    lease_->set_stopper([this] { stop(); });
  }
  WebSocketTerminal(const WebSocketTerminal&) = delete;
  WebSocketTerminal& operator=(const WebSocketTerminal&) = delete;

  asio::awaitable<void> run(frame::Request request) {
    ws_.set_option(websocket::stream_base::timeout{kHandshakeTimeout, kSilenceLimit, true});
    ws_.read_message_max(kTerminalMessageLimit);
    ws_.auto_fragment(false);
    auto [ec] = co_await ws_.async_accept(request, kUseTuple);
    if (ec) co_return;
    run_ = co_await start_run();
    if (!run_) co_return;
    // A client's close frame says it has gone, before the connection's end.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) end(Ending::kClientLeft);
    });
    // So does a teardown the service did not start: Beast failing the
    // connection for a frame the protocol forbids. (After the service's own
    // close, the ending has been decided already.)
    ws_.next_layer().on_teardown([this] { end(Ending::kClientLeft); });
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

  // Reads and checks the first message and starts docker for it. Null when
  // the client left or was refused (the refusal has been sent).
  asio::awaitable<std::unique_ptr<TerminalRun>> start_run() {
    beast::flat_buffer buffer;
    beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
    auto [ec, n] = co_await ws_.async_read(buffer, kUseTuple);
    beast::get_lowest_layer(ws_).expires_never();
    if (ec) co_return nullptr;
    if (!ws_.got_text()) {
      co_await refuse(joined(detail_record("the first message must be a text message")),
                      websocket::close_code::policy_error);
      co_return nullptr;
    }
    auto message = parse_first_message(beast::buffers_to_string(buffer.data()));
    if (!message) {
      co_await refuse(joined(detail_record(message.error())), websocket::close_code::policy_error);
      co_return nullptr;
    }
    const boost::json::value* command = message->if_contains("textoComando");
    console_ << console_line(command) << std::flush;
    auto checked = check_command(command);
    if (checked.refusal) {
      co_await refuse(refusal_record(checked), websocket::close_code::policy_error);
      co_return nullptr;
    }
    auto size = window_size_of(*message);
    if (!size) {
      co_await refuse(joined(detail_record(size.error())), websocket::close_code::policy_error);
      co_return nullptr;
    }
    auto started = TerminalRun::start(*checked.command, *size, ws_.get_executor());
    if (!started) {
      co_await refuse(joined(error_record(started.error())), start_failure_code(started.failure()));
      co_return nullptr;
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
      [[maybe_unused]] auto set = run_->resize(*size);
    }
    end(Ending::kClientLeft);
  }

  // Queues input for the terminal. While the backlog is full it waits for
  // room, nothing reads the socket, and so its failure is watched for
  // directly. False when the client has gone meanwhile.
  asio::awaitable<bool> hand_input(std::string bytes) {
    auto handed = co_await (run_->queue_input(std::move(bytes)) ||
                            frame::until_client_gone(beast::get_lowest_layer(ws_).socket()) ||
                            ended_.wait());
    co_return handed.index() != 1;
  }

  // docker's life on the terminal, until it is reaped.
  asio::awaitable<void> serve() {
    auto live = co_await (run_->run([this](std::string_view chunk) { return send_output(chunk); }) ||
                          ended_.wait());
    if (live.index() == 0) end(Ending::kChildEnded);
    switch (*ending_) {
      case Ending::kChildEnded:
        lease_.reset();
        co_await send_outcome(std::get<0>(live));
        break;
      case Ending::kOutOfStep:
        co_await (close(websocket::close_reason(websocket::close_code::policy_error,
                                                close_reason_)) &&
                  end_child());
        break;
      case Ending::kClientLeft: {
        // Hung up, as closing a terminal window does, then ended.
        co_await end_child();
        // A client that has closed but keeps the connection open holds
        // nothing either.
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
        break;
      }
    }
  }

  // Ends docker gently; its place among the open terminals is free once it
  // is reaped, however long the connection still takes to close.
  asio::awaitable<void> end_child() {
    co_await run_->end_gently();
    lease_.reset();
  }

  // A chunk of docker's output as one binary message. False when the client
  // is gone: the terminal then ends.
  asio::awaitable<bool> send_output(std::string_view chunk) {
    ws_.binary(true);
    // Never cancelled halfway: a message cut short would leave no
    // connection for the close that follows.
    auto [write_ec, written] = co_await ws_.async_write(
        asio::buffer(chunk.data(), chunk.size()),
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

  asio::awaitable<void> send_outcome(const TerminalOutcome& ended) {
    const OutcomeClass outcome = classify_outcome(ended.exit_status, true, !ended.produced_output);
    const std::string last = joined(outcome_record(outcome, ended.exit_status));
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
    if (run_) run_->close_input();
  }

  // The service is stopping: docker is asked to end as a hung-up terminal's
  // session is (and killed by its lifecycle if it has not after the grace
  // period); its output and outcome still go out.
  void stop() {
    stopping_ = true;
    if (!run_) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    } else {
      run_->ask_to_end();
    }
  }

  websocket::stream<TeardownNotice> ws_;
  std::ostream& console_;
  std::unique_ptr<TerminalRun> run_;
  Latch ended_;
  asio::cancellation_signal reader_cancel_;
  std::optional<Ending> ending_;
  std::string close_reason_;
  bool stopping_ = false;
  // Held until docker is reaped.
  std::optional<TerminalLimit::Lease> lease_;
};

asio::awaitable<void> run_terminal(beast::tcp_stream stream, frame::Request request,
                                   std::shared_ptr<TerminalLimit::Lease> lease,
                                   std::ostream& console) {
  WebSocketTerminal terminal(std::move(stream), std::move(*lease), console);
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
