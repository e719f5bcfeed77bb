#include "docker_ops/terminal.h"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include "docker_ops/pty_child.h"
#include "docker_ops/terminal_messages.h"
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
// client is taken for gone after all of it.
constexpr std::chrono::seconds kSilenceLimit{60};
constexpr std::chrono::seconds kTerminateGrace{5};
// After docker's end and the kill of its group, a process that left the
// group may still hold the terminal; stop waiting for its output after this.
constexpr std::chrono::seconds kDrainGrace{2};
constexpr std::size_t kReadChunk = 64 * 1024;
// Typed or pasted bytes the child has not taken yet. Past it the client's
// messages wait in the socket, so a flood of input slows the client down.
constexpr std::size_t kInputBacklog = 1024 * 1024;

std::string joined(const std::vector<std::string>& pieces) {
  std::string text;
  for (const auto& piece : pieces) text += piece;
  return text;
}

std::string detail_record(std::string_view text) {
  return joined(frame::detail_reply(status::bad_request, text).body);
}

std::string error_record(std::string_view text) {
  return joined(frame::json_reply({{"error", text}}).body);
}

std::vector<std::string> docker_argv(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.emplace_back("docker");
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

class TerminalSession {
 public:
  TerminalSession(beast::tcp_stream stream, SessionLimit::Lease lease,
                  std::ostream& console)
      : ws_(std::move(stream)),
        console_(console),
        master_(ws_.get_executor()),
        exit_watch_(ws_.get_executor()),
        kill_timer_(ws_.get_executor(), asio::steady_timer::time_point::max()),
        drain_timer_(ws_.get_executor(), asio::steady_timer::time_point::max()),
        input_arrived_(ws_.get_executor(), asio::steady_timer::time_point::max()),
        input_taken_(ws_.get_executor(), asio::steady_timer::time_point::max()),
        lease_(std::move(lease)) {
    lease_.set_stopper([this](bool force) { stop(force); });
  }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  asio::awaitable<void> run(frame::Request request) {
    ws_.set_option(websocket::stream_base::timeout{kHandshakeTimeout, kSilenceLimit, true});
    ws_.read_message_max(kTerminalMessageLimit);
    ws_.auto_fragment(false);
    auto [ec] = co_await ws_.async_accept(request, kUseTuple);
    if (ec) co_return;
    auto started = co_await start_child();
    if (!started) co_return;
    child_.emplace(std::move(started->child));
    exit_watch_.assign(child_->take_pidfd().release());
    master_.assign(started->master.release());
    master_.non_blocking(true);
    co_await (send_output() && (read_input() && write_input()));
  }

 private:
  // Reads and checks the first message and starts docker for it. nullopt
  // when the client left or was refused (the refusal has been sent).
  asio::awaitable<std::optional<TerminalChild>> start_child() {
    beast::flat_buffer buffer;
    beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
    auto [ec, n] = co_await ws_.async_read(buffer, kUseTuple);
    beast::get_lowest_layer(ws_).expires_never();
    if (ec) co_return std::nullopt;
    if (!ws_.got_text()) {
      co_await refuse(detail_record("the first message must be a text message"),
                      websocket::close_code::policy_error);
      co_return std::nullopt;
    }
    auto message = parse_first_message(beast::buffers_to_string(buffer.data()));
    if (!message) {
      co_await refuse(detail_record(message.error()), websocket::close_code::policy_error);
      co_return std::nullopt;
    }
    const boost::json::value* command = message->if_contains("textoComando");
    console_ << console_line(command) << std::flush;
    auto checked = check_command(command);
    if (checked.refusal) {
      co_await refuse(joined(checked.refusal->body), websocket::close_code::policy_error);
      co_return std::nullopt;
    }
    auto size = window_size_of(*message);
    if (!size) {
      co_await refuse(detail_record(size.error()), websocket::close_code::policy_error);
      co_return std::nullopt;
    }
    auto started = start_on_terminal(docker_argv(checked.arguments), *size);
    if (!started) {
      co_await refuse(error_record(started.error()), websocket::close_code::internal_error);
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

  // docker's output, as fast as the client takes it, then the outcome.
  asio::awaitable<void> send_output() {
    co_await (pump_output() && watch_exit());
    if (connection_over_) co_return;
    const OutcomeClass outcome = classify_outcome(exit_status_, true, !produced_output_);
    const std::string last = std::string("{\"success\":") + (outcome.success ? "true" : "false") +
                             ",\"type\":" + frame::json_string(outcome.type) +
                             ",\"message\":" + frame::json_string(outcome.message) +
                             ",\"returncode\":" + std::to_string(exit_status_) + "}";
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(last), kUseTuple);
    if (ec || connection_over_) co_return;
    co_await ws_.async_close(
        stopping_ ? websocket::close_code::going_away : websocket::close_code::normal, kUseTuple);
  }

  // The next read of the terminal waits until the client has taken the last
  // piece, so a fast writer waits for the client instead of growing memory.
  asio::awaitable<void> pump_output() {
    std::vector<char> chunk(kReadChunk);
    while (!drain_expired_) {
      auto [ec, n] = co_await master_.async_read_some(asio::buffer(chunk), kUseTuple);
      // EIO once no process holds the terminal any more; or stopped.
      if (ec) break;
      // What is there already goes in the same message: fewer, larger writes.
      boost::system::error_code more;
      while (n < chunk.size()) {
        const std::size_t m =
            master_.read_some(asio::buffer(chunk.data() + n, chunk.size() - n), more);
        if (more || m == 0) break;
        n += m;
      }
      produced_output_ = true;
      ws_.binary(true);
      auto [write_ec, written] = co_await ws_.async_write(asio::buffer(chunk.data(), n), kUseTuple);
      if (write_ec) {
        client_gone();
        break;
      }
    }
    pump_done_ = true;
    drain_timer_.cancel();
  }

  // Completes once docker has ended, what was left of its group has been
  // killed and it has been reaped; SIGKILLs it when the kill timer fires.
  asio::awaitable<void> watch_exit() {
    for (;;) {
      auto woken =
          co_await (exit_watch_.async_wait(asio::posix::stream_descriptor::wait_read, kUseTuple) ||
                    kill_timer_.async_wait(kUseTuple));
      if (woken.index() == 1) {
        // Fired, or re-armed by end_child() (which cancels the wait).
        if (!std::get<0>(std::get<1>(woken))) {
          child_->signal_group(SIGKILL);
          kill_timer_.expires_at(asio::steady_timer::time_point::max());
        }
        continue;
      }
      if (std::get<0>(std::get<0>(woken))) {
        // The pidfd cannot be waited on: look again shortly rather than spin.
        asio::steady_timer pause(exit_watch_.get_executor(), std::chrono::milliseconds(50));
        co_await pause.async_wait(kUseTuple);
        if (auto status = child_->try_reap()) {
          exit_status_ = *status;
          break;
        }
        continue;
      }
      // Kill the rest of the group before reaping: until then the zombie
      // holds the group id, so it cannot belong to anybody else.
      child_->signal_group(SIGKILL);
      if (auto status = child_->try_reap()) {
        exit_status_ = *status;
        break;
      }
    }
    kill_timer_.cancel();
    if (pump_done_) co_return;
    drain_timer_.expires_after(kDrainGrace);
    auto [ec] = co_await drain_timer_.async_wait(kUseTuple);
    if (!ec && !pump_done_) {
      drain_expired_ = true;
      boost::system::error_code ignored;
      master_.cancel(ignored);
    }
  }

  asio::awaitable<void> read_input() {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws_.async_read(buffer, kUseTuple);
      if (ec) break;
      if (ws_.got_binary()) {
        if (input_dead_) continue;  // nothing reads the terminal any more
        pending_input_ += beast::buffers_to_string(buffer.data());
        input_arrived_.cancel();
        while (pending_input_.size() > kInputBacklog) {
          co_await input_taken_.async_wait(kUseTuple);
        }
        continue;
      }
      auto size = parse_resize(beast::buffers_to_string(buffer.data()));
      if (!size) {
        // A client out of step with the protocol: say why, and end.
        std::string reason = size.error().substr(0, 120);
        co_await ws_.async_close(
            websocket::close_reason(websocket::close_code::policy_error, reason), kUseTuple);
        break;
      }
      if (master_.is_open() && !child_->reaped()) {
        [[maybe_unused]] auto set = set_window_size(master_.native_handle(), *size);
      }
    }
    connection_over_ = true;
    input_over_ = true;
    input_arrived_.cancel();
    end_child();
  }

  // Hands the pending input to the terminal as the child takes it.
  asio::awaitable<void> write_input() {
    while (!input_over_ && !input_dead_) {
      if (pending_input_.empty()) {
        co_await input_arrived_.async_wait(kUseTuple);
        continue;
      }
      boost::system::error_code ec;
      const std::size_t n = master_.write_some(asio::buffer(pending_input_), ec);
      if (ec == asio::error::would_block) {
        auto [wait_ec] =
            co_await master_.async_wait(asio::posix::stream_descriptor::wait_write, kUseTuple);
        if (!wait_ec) continue;
      }
      if (ec || n == 0) {
        // The terminal is hung up or closed: docker has ended or is ending.
        input_dead_ = true;
        pending_input_.clear();
      } else {
        pending_input_.erase(0, n);
      }
      input_taken_.cancel();
    }
    input_taken_.cancel();
  }

  // The client went away or is being sent away: hang the terminal up, as
  // closing a terminal window does, and end docker's group, SIGKILL if it
  // is still there after the grace period.
  void end_child() {
    if (!child_ || child_->reaped() || ending_) return;
    ending_ = true;
    boost::system::error_code ignored;
    master_.close(ignored);
    child_->signal_group(SIGTERM);
    kill_timer_.expires_after(kTerminateGrace);
  }

  void client_gone() {
    connection_over_ = true;
    // Fails the pending read too, so every side of the session ends.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    end_child();
  }

  // The service is stopping: docker is asked to end as a hung-up terminal's
  // session is; its output and outcome still go out.
  void stop(bool force) {
    stopping_ = true;
    if (!child_) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    if (child_->reaped()) return;
    if (force) {
      child_->signal_group(SIGKILL);
      return;
    }
    child_->signal_group(SIGHUP);
    child_->signal_group(SIGTERM);
  }

  websocket::stream<beast::tcp_stream> ws_;
  std::ostream& console_;
  std::optional<Child> child_;
  asio::posix::stream_descriptor master_;
  asio::posix::stream_descriptor exit_watch_;
  asio::steady_timer kill_timer_;
  asio::steady_timer drain_timer_;
  asio::steady_timer input_arrived_;
  asio::steady_timer input_taken_;
  std::string pending_input_;
  int exit_status_ = 0;
  bool produced_output_ = false;
  bool pump_done_ = false;
  bool drain_expired_ = false;
  bool input_over_ = false;
  bool input_dead_ = false;
  bool connection_over_ = false;
  bool ending_ = false;
  bool stopping_ = false;
  SessionLimit::Lease lease_;
};

asio::awaitable<void> run_terminal(beast::tcp_stream stream, frame::Request request,
                                   std::shared_ptr<SessionLimit::Lease> lease,
                                   std::ostream& console) {
  TerminalSession session(std::move(stream), std::move(*lease), console);
  co_await session.run(std::move(request));
}

}  // namespace

asio::awaitable<frame::Reply> open_terminal(const frame::Request& request,
                                              SessionLimit& terminals,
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
  if (request[frame::http::field::sec_websocket_key].empty()) {
    co_return frame::detail_reply(status::bad_request, "Sec-WebSocket-Key is missing");
  }
  auto lease = terminals.try_open();
  if (!lease) {
    co_return frame::detail_reply(
        status::service_unavailable,
        terminals.shutting_down()
            ? "the service is stopping"
            : "at most " + std::to_string(terminals.capacity()) + " terminals may be open at once");
  }
  auto shared = std::make_shared<SessionLimit::Lease>(std::move(*lease));
  co_return frame::UpgradeReply{
      [shared, &console](beast::tcp_stream stream, frame::Request upgrade) {
        return run_terminal(std::move(stream), std::move(upgrade), shared, console);
      }};
}

}  // namespace nimbrel::docker_ops
