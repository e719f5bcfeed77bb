#include "app/shutdown.h"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <exception>

#include "process/child_lifecycle.h"
#include "util/use_tuple.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace nimbrel::app {
namespace {

// Completes once no reply is in flight and no child holds the slot. The
// listener and the slot wake it as each of them falls quiet.
asio::awaitable<void> until_quiet(frame::Listener& listener, docker_ops::RunSlot& slot) {
  asio::steady_timer wake(co_await asio::this_coro::executor,
                          asio::steady_timer::time_point::max());
  struct Hooks {
    frame::Listener& listener;
    docker_ops::RunSlot& slot;
    ~Hooks() {
      listener.on_quiet(nullptr);
      slot.on_free(nullptr);
    }
  } hooks{listener, slot};
  listener.on_quiet([&wake] { wake.cancel(); });
  slot.on_free([&wake] { wake.cancel(); });
  while (listener.replies_in_flight() > 0 || slot.busy()) {
    co_await wake.async_wait(kUseTuple);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

// The signals that stop the service. SIGHUP is among them: closing the
// terminal a foreground service runs in sends it, and its default action
// would end the service at once, leaving its docker children behind.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A launcher may hand the service these signals blocked (some supervisors
// and shells do), and a blocked one would never be delivered. Children get
// an empty mask of their own at spawn, so nothing of this reaches them.
void unblock_stop_signals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (const int number : kStopSignals) sigaddset(&stops, number);
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

// A service started under nohup has been asked to outlive its terminal:
// its ignored SIGHUP stays ignored. (SIGINT is taken whatever a shell left:
// a background job's ignored SIGINT asks nothing of the service.)
bool inherited_ignore(int number) {
  struct sigaction current {};
  return number == SIGHUP && sigaction(number, nullptr, &current) == 0 &&
         current.sa_handler == SIG_IGN;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(kUseTuple);
}

// The first signal stops accepting and stops the roster: the queue fails,
// and the running command and the open terminals are asked to end, each
// killed by its lifecycle kTerminateGrace later if it has not. Replies still
// being written have their write timeout to finish; past all of that the loop
// stops anyway. A second signal ends all of it at once. A terminal's
// connection counts as a reply in flight until it closes.
asio::awaitable<void> stop_when_signalled(asio::io_context& io, frame::Listener& listener,
                                          docker_ops::RunSlot& slot, ShutdownRoster& roster) {
  asio::signal_set signals(io);
  for (const int number : kStopSignals) {
    if (!inherited_ignore(number)) signals.add(number);
  }
  // Only now that they are caught: one already pending goes to the set.
  unblock_stop_signals();
  co_await signals.async_wait(kUseTuple);
  listener.stop();
  roster.stop();
  constexpr auto kLongest =
      process::kTerminateGrace + process::kDrainGrace + frame::kWriteTimeout;
  co_await (until_quiet(listener, slot) || sleep_for(kLongest) || signals.async_wait(kUseTuple));
  io.stop();
}

}  // namespace

void stop_on_signals(asio::io_context& io, frame::Listener& listener, docker_ops::RunSlot& slot,
                     ShutdownRoster& roster) {
  asio::co_spawn(io, stop_when_signalled(io, listener, slot, roster),
                 [](std::exception_ptr failure) {
                   if (failure) std::rethrow_exception(failure);
                 });
}

}  // namespace nimbrel::app
