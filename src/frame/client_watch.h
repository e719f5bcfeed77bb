#pragma once
// Work a connection's client waits for (a handler, the writer of a streamed
// body, an upgraded protocol), run while the client stays: a client that
// leaves meanwhile cancels it. This is where an exception that ends such work
// is caught, the only such place.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace nimbrel::frame {

// How work awaited through a ClientWatch ended.
enum class WorkEnding { kDone, kClientLeft, kCancelled, kFailed };

template <typename T>
struct Watched {
  WorkEnding ending = WorkEnding::kDone;
  std::optional<T> value;  // with kDone
  std::string failure;     // with kCancelled and kFailed: what was thrown
};

// What the work that `Start` starts completes with: its value, or monostate
// for work without one.
template <typename Start>
using WorkValue = std::conditional_t<
    std::is_void_v<typename std::invoke_result_t<Start&>::value_type>, std::monostate,
    typename std::invoke_result_t<Start&>::value_type>;

class ClientWatch {
 public:
  // Watches the client of `stream`; bytes that arrive while work runs (a
  // pipelined next request) are kept in `buffer`, up to its bound. `gone`
  // is emitted when the client leaves.
  // REQUIRES: `gone` is the signal of the cancellation slot the coroutine
  // that awaits the work was started with; `stream` and `buffer` outlive
  // the watch.
  ClientWatch(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buffer,
              boost::asio::cancellation_signal& gone)
      : stream_(stream), buffer_(buffer), executor_(stream.get_executor()), gone_(gone) {}
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Awaits the work `start` starts (a handler, or the writer of a streamed
  // body) while watching the connection, and cancels it when the client
  // leaves: end-of-file (HTTP gives a client no way to stop sending and
  // still wait for a reply, and proxies treat it as leaving too) or a
  // reset. Past the buffer's bound only a reset is seen. kClientLeft then.
  template <typename Start>
  boost::asio::awaitable<Watched<WorkValue<Start>>> while_client_stays(Start start);

  // Awaits the work `start` starts, without watching the client (for an
  // upgraded protocol, which watches its own). `start` is called in here,
  // so that even what it throws before its work begins arrives where the
  // work's own failures do: a cancellation (the client left, the service
  // stops, a write failed) is kCancelled, any other exception kFailed.
  template <typename Start>
  boost::asio::awaitable<Watched<WorkValue<Start>>> caught(Start start) {
    return caught(std::move(start), nullptr);
  }

 private:
  // Shared by a watch and its wait's completion handler, which may run
  // after the work has ended; `active` says whether the handler may still
  // touch the session.
  struct State {
    bool active = true;
    bool waiting = false;  // a wait on the socket has been started
    bool left = false;
  };

  template <typename Start>
  boost::asio::awaitable<Watched<WorkValue<Start>>> caught(Start start,
                                                           std::shared_ptr<State> watch);
  // Starts the wait for the client to leave (see while_client_stays).
  void watch_client(std::shared_ptr<State> watch);
  // Starts watch_client on the loop's next turn.
  void watch_soon(std::shared_ptr<State> watch);
  // Ends a wait that was started; its handler sees the watch inactive.
  void stop_waiting();
  std::size_t room() const { return buffer_.max_size() - buffer_.size(); }

  boost::beast::tcp_stream& stream_;
  boost::beast::flat_buffer& buffer_;
  // A copy: the stream may be handed on to an upgraded protocol.
  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_signal& gone_;
};

template <typename Start>
boost::asio::awaitable<Watched<WorkValue<Start>>> ClientWatch::while_client_stays(Start start) {
  auto watch = std::make_shared<State>();
  // The watch starts on the loop's next turn: most work (a quick command
  // that has ended by the time the service looks) is done before that,
  // and then costs no wait on the socket and no cancellation of it.
  watch_soon(watch);
  return caught(std::move(start), std::move(watch));
}

// The work runs in the session's own coroutine, not one of its own: a
// coroutine spawned per request would cost a command an allocation and a
// turn of the loop on the way back. A cancellation of it stays with the
// session's coroutine, and is reset here, so that the session's next
// steps are not refused for it. One coroutine does all of this: each
// layer of them costs every request a frame and a resumption.
template <typename Start>
boost::asio::awaitable<Watched<WorkValue<Start>>> ClientWatch::caught(
    Start start, std::shared_ptr<State> watch) {
  Watched<WorkValue<Start>> watched;
  try {
    if constexpr (std::is_same_v<WorkValue<Start>, std::monostate>) {
      co_await start();
      watched.value = std::monostate{};
    } else {
      watched.value = co_await start();
    }
  } catch (const boost::system::system_error& e) {
    const bool cancelled = e.code() == boost::asio::error::operation_aborted;
    watched.ending = cancelled ? WorkEnding::kCancelled : WorkEnding::kFailed;
    watched.failure = e.what();
  } catch (const std::exception& e) {
    watched.ending = WorkEnding::kFailed;
    watched.failure = e.what();
  }
  // Ended at once, before the result travels back through the loop: work
  // done without waiting for the loop never starts the wait on the socket.
  if (watch) watch->active = false;
  const boost::asio::cancellation_state state =
      co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    co_await boost::asio::this_coro::reset_cancellation_state();
  }
  if (watch) {
    if (watch->left) {
      watched.ending = WorkEnding::kClientLeft;
    } else if (watch->waiting) {
      stop_waiting();
    }
  }
  co_return watched;
}

}  // namespace nimbrel::frame
