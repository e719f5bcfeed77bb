#include "service/shutdown.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <memory>

namespace asio = boost::asio;

namespace nimbrel::service {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);
// Time for the reply of a command that ended at shutdown to reach its client.
constexpr auto kFlushTime = std::chrono::milliseconds(200);

struct Shutdown {
  Shutdown(asio::io_context& context, Listener& l, RunSlot& s, SessionLimit& open_sessions)
      : io(context),
        listener(l),
        slot(s),
        sessions(open_sessions),
        signals(context, SIGINT, SIGTERM),
        timer(context) {}
  asio::io_context& io;
  Listener& listener;
  RunSlot& slot;
  SessionLimit& sessions;
  asio::signal_set signals;
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point started;
  bool forced = false;
};

void wait_for_idle(const std::shared_ptr<Shutdown>& state) {
  state->timer.expires_after(kPollInterval);
  state->timer.async_wait([state](const boost::system::error_code& ec) {
    if (ec) return;
    const auto elapsed = std::chrono::steady_clock::now() - state->started;
    if (!state->slot.busy() && state->sessions.open() == 0) {
      state->timer.expires_after(kFlushTime);
      state->timer.async_wait([state](const boost::system::error_code&) { state->io.stop(); });
      return;
    }
    if (!state->forced && elapsed > std::chrono::seconds(kShutdownGraceSeconds)) {
      state->forced = true;
      state->slot.shut_down(true);
      state->sessions.shut_down(true);
    }
    if (elapsed > std::chrono::seconds(kShutdownGraceSeconds + 2)) {
      state->io.stop();
      return;
    }
    wait_for_idle(state);
  });
}

void wait_for_signal(const std::shared_ptr<Shutdown>& state) {
  state->signals.async_wait([state](const boost::system::error_code& ec, int) {
    if (ec) return;
    if (state->started != std::chrono::steady_clock::time_point()) {
      state->io.stop();  // second signal: at once
      return;
    }
    state->started = std::chrono::steady_clock::now();
    state->listener.stop();
    state->slot.shut_down(false);
    state->sessions.shut_down(false);
    wait_for_idle(state);
    wait_for_signal(state);
  });
}

}  // namespace

void stop_on_signals(asio::io_context& io, Listener& listener, RunSlot& slot,
                     SessionLimit& sessions) {
  wait_for_signal(std::make_shared<Shutdown>(io, listener, slot, sessions));
}

}  // namespace nimbrel::service
