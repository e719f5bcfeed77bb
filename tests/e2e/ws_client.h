#pragma once
// A WebSocket client of GET /terminal on 127.0.0.1:5001 for the end-to-end
// tests and the benchmarks. Every call has a time bound and throws
// std::runtime_error with a clear text when it passes or the peer misbehaves.

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nimbrel::e2e {

struct WsMessage {
  bool text = false;
  std::string data;
};

// What arrives up to and including the first text message.
struct TerminalRun {
  std::string output;  // the binary messages' bytes, in order
  std::string text;    // the text message that ended it
};

class WsClient {
 public:
  // Connects and completes the handshake for `target`, sending `origin` as
  // the Origin header when given.
  explicit WsClient(std::optional<std::string> origin = std::nullopt,
                    std::string_view target = "/terminal");
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Thrown when a call's time bound passes. A read that timed out goes on:
  // the next read() waits for the same message.
  struct TimedOut : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  void send_text(std::string_view text);
  void send_binary(std::string_view bytes);
  // The next message; nullopt once the service has closed the connection
  // (close_code() then tells how).
  std::optional<WsMessage> read(std::chrono::milliseconds limit);
  // The binary bytes that arrive within `limit`; throws if the terminal ends.
  std::string poll_output(std::chrono::milliseconds limit);
  // Reads until a text message arrives; throws if the connection ends first.
  TerminalRun read_until_text(std::chrono::milliseconds limit);
  // Binary bytes until `needle` has arrived among them; returns them all.
  std::string read_output_until(std::string_view needle, std::chrono::milliseconds limit);
  // Answers each cursor position query (ESC [ 6 n) in the output as a
  // terminal emulator does, with row 1, column 1: shells that edit their
  // command line (busybox sh) wait for the answer at every prompt.
  void answer_cursor_queries() { answer_cursor_queries_ = true; }
  // Pings received so far (each is answered with a pong while a read waits).
  int pings() const;
  // The close code the service sent, once read() has returned nullopt.
  int close_code() const { return close_code_; }
  // Sends a close frame with 1000 and waits for the service's answer.
  void close(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // Drops the connection with a reset, as a crashed client does.
  void abort();

 private:
  struct State;
  std::unique_ptr<State> state_;
  int close_code_ = 0;
  bool answer_cursor_queries_ = false;
};

// The text of a WebSocket handshake request for `target`, for tests that
// want to see the HTTP reply to it; `origin` as the Origin header if given.
std::string ws_handshake_text(std::string_view target, std::optional<std::string> origin);

}  // namespace nimbrel::e2e
