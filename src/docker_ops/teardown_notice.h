#pragma once
// The TCP stream a terminal's WebSocket runs on, telling the terminal when
// the WebSocket starts to tear the connection down. Beast fails a connection
// whose client broke the protocol (an invalid UTF-8 text frame, a bad frame
// in the closing handshake) by sending its close and then reading until the
// client closes, up to its handshake timeout, and only then completes the
// read that met the fault; the teardown is the first the terminal can know
// of it, and so of the client having left.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <functional>
#include <utility>

namespace nimbrel::docker_ops {

class TeardownNotice {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit TeardownNotice(next_layer_type stream) : next_(std::move(stream)) {}

  // Called once, when the first teardown of the connection starts: after a
  // closing handshake, or when the connection is failed.
  void on_teardown(std::function<void()> callback) { on_teardown_ = std::move(callback); }
  void tearing_down() {
    if (auto callback = std::exchange(on_teardown_, nullptr)) callback();
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  next_layer_type next_;
  std::function<void()> on_teardown_;
};

inline void teardown(boost::beast::role_type role, TeardownNotice& stream,
                     boost::system::error_code& ec) {
  stream.tearing_down();
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <typename TeardownHandler>
void async_teardown(boost::beast::role_type role, TeardownNotice& stream,
                    TeardownHandler&& handler) {
  stream.tearing_down();
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace nimbrel::docker_ops
