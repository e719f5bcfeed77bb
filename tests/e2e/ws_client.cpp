#include "ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <stdexcept>

namespace nimbrel::e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::State {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;  // a member: a timed-out read may still hold it
  bool reading = false;
  bool read_done = false;
  beast::error_code read_ec;
  bool broken = false;
  int pings = 0;

  // Runs the started operation until `done` or `limit`; a timeout leaves the
  // stream unusable.
  void run(const bool& done, std::chrono::milliseconds limit, std::string_view what) {
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      io.run_one_until(deadline);
    }
    if (!done) {
      throw WsClient::TimedOut("websocket: " + std::string(what) + " did not complete within " +
                               std::to_string(limit.count()) + " ms");
    }
  }
};

WsClient::WsClient(std::optional<std::string> origin, std::string_view target)
    : state_(std::make_unique<State>()) {
  auto& ws = state_->ws;
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 5001));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
    if (origin) request.set(beast::http::field::origin, *origin);
  }));
  ws.read_message_max(64 * 1024 * 1024);
  // A message leaves in one write, so a service that refuses it has it all.
  ws.write_buffer_bytes(256 * 1024);
  beast::error_code ec;
  bool done = false;
  ws.async_handshake("127.0.0.1:5001", std::string(target), [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  state_->run(done, std::chrono::milliseconds(10000), "handshake");
  if (ec) throw std::runtime_error("websocket handshake: " + ec.message());
  ws.auto_fragment(false);
  ws.control_callback([state = state_.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++state->pings;
  });
}

int WsClient::pings() const { return state_->pings; }

WsClient::~WsClient() {
  if (!state_->broken) {
    beast::error_code ignored;
    state_->ws.next_layer().close(ignored);
  }
}

void WsClient::send_text(std::string_view text) {
  state_->ws.text(true);
  state_->ws.write(asio::buffer(text.data(), text.size()));
}

void WsClient::send_binary(std::string_view bytes) {
  state_->ws.binary(true);
  state_->ws.write(asio::buffer(bytes.data(), bytes.size()));
}

std::optional<WsMessage> WsClient::read(std::chrono::milliseconds limit) {
  auto& state = *state_;
  // A read that timed out stays in flight; the next call waits on for it.
  if (!state.reading) {
    state.reading = true;
    state.read_done = false;
    state.buffer.clear();
    state.ws.async_read(state.buffer, [&state](beast::error_code e, std::size_t) {
      state.read_ec = e;
      state.read_done = true;
    });
  }
  state.run(state.read_done, limit, "read");
  state.reading = false;
  const beast::error_code ec = state.read_ec;
  if (ec == websocket::error::closed) {
    close_code_ = state.ws.reason().code;
    return std::nullopt;
  }
  if (ec) throw std::runtime_error("websocket read: " + ec.message());
  WsMessage message{state.ws.got_text(), beast::buffers_to_string(state.buffer.data())};
  if (answer_cursor_queries_ && !message.text) {
    for (auto at = message.data.find("\x1b[6n"); at != std::string::npos;
         at = message.data.find("\x1b[6n", at + 1)) {
      send_binary("\x1b[1;1R");
    }
  }
  return message;
}

std::string WsClient::poll_output(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string output;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return output;
    std::optional<WsMessage> message;
    try {
      message = read(left);
    } catch (const TimedOut&) {
      return output;
    }
    if (!message || message->text) {
      throw std::runtime_error("the terminal ended while output was polled: " + output);
    }
    output += message->data;
  }
}

TerminalRun WsClient::read_until_text(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  TerminalRun run;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto message = read(std::max(left, std::chrono::milliseconds(1)));
    if (!message) {
      throw std::runtime_error("closed with " + std::to_string(close_code_) +
                               " before a text message; output so far: " + run.output);
    }
    if (message->text) {
      run.text = std::move(message->data);
      return run;
    }
    run.output += message->data;
  }
}

std::string WsClient::read_output_until(std::string_view needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string output;
  while (output.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw std::runtime_error("no '" + std::string(needle) + "' in the output: " + output);
    }
    std::optional<WsMessage> message;
    try {
      message = read(left);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(std::string(e.what()) + " waiting for '" + std::string(needle) +
                               "'; output: " + output);
    }
    if (!message) {
      throw std::runtime_error("closed with " + std::to_string(close_code_) + " before '" +
                               std::string(needle) + "'; output: " + output);
    }
    if (message->text)
      throw std::runtime_error("text message before '" + std::string(needle) +
                               "': " + message->data + "; output: " + output);
    output += message->data;
  }
  return output;
}

void WsClient::close(std::chrono::milliseconds limit) {
  beast::error_code ec;
  bool done = false;
  state_->ws.async_close(websocket::close_code::normal, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  state_->run(done, limit, "close");
}

void WsClient::abort() {
  auto& socket = state_->ws.next_layer();
  beast::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
  state_->broken = true;
}

std::string ws_handshake_text(std::string_view target, std::optional<std::string> origin) {
  std::string text = "GET " + std::string(target) +
                     " HTTP/1.1\r\nHost: 127.0.0.1:5001\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n";
  if (origin) text += "Origin: " + *origin + "\r\n";
  return text + "\r\n";
}

}  // namespace nimbrel::e2e
