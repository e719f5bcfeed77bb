#include "docker_ops/child_lifecycle.h"

#include <poll.h>
#include <signal.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <string>

#include "util/use_tuple.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace nimbrel::docker_ops {
namespace {

// The loop learns of readiness from edges: one that came before anybody
// waited is not told again, so the pidfd is asked directly first.
bool readable_now(asio::posix::stream_descriptor& descriptor) {
  pollfd polled{descriptor.native_handle(), POLLIN, 0};
  return ::poll(&polled, 1, 0) == 1 && (polled.revents & POLLIN) != 0;
}

}  // namespace

ChildLifecycle::ChildLifecycle(Child child, const asio::any_io_executor& executor, bool terminal)
    : child_(std::move(child)),
      terminal_(terminal),
      out_(executor),
      err_(executor),
      in_(executor),
      exit_watch_(executor),
      kill_timer_(executor) {}

// A child still running is killed before its descriptors close (and reaped
// by ~Child after), so it never sees a closed pipe while it runs.
ChildLifecycle::~ChildLifecycle() { kill(); }

std::optional<Failure> ChildLifecycle::watch(asio::posix::stream_descriptor& descriptor,
                                             UniqueFd fd, const char* what) {
  boost::system::error_code ec;
  descriptor.assign(fd.get(), ec);
  if (ec) return Failure{std::string("cannot watch ") + what + ": " + ec.message()};
  fd.release();  // the descriptor owns it now
  return std::nullopt;
}

Result<std::unique_ptr<ChildLifecycle>> ChildLifecycle::on_pipes(
    Child child, const asio::any_io_executor& executor) {
  UniqueFd out = child.take_stdout();
  UniqueFd err = child.take_stderr();
  UniqueFd in = child.take_stdin();
  UniqueFd pidfd = child.take_pidfd();
  std::unique_ptr<ChildLifecycle> life(new ChildLifecycle(std::move(child), executor, false));
  // On failure the child is killed and reaped with `life`.
  if (auto failed = watch(life->out_, std::move(out), "docker's stdout")) return *failed;
  if (auto failed = watch(life->err_, std::move(err), "docker's stderr")) return *failed;
  if (auto failed = watch(life->exit_watch_, std::move(pidfd), "docker's end")) return *failed;
  if (in.valid()) {
    if (auto failed = watch(life->in_, std::move(in), "docker's stdin")) return *failed;
  }
  return life;
}

Result<std::unique_ptr<ChildLifecycle>> ChildLifecycle::on_terminal(
    Child child, UniqueFd master, const asio::any_io_executor& executor) {
  UniqueFd pidfd = child.take_pidfd();
  std::unique_ptr<ChildLifecycle> life(new ChildLifecycle(std::move(child), executor, true));
  if (auto failed = watch(life->out_, std::move(master), "docker's terminal")) return *failed;
  if (auto failed = watch(life->exit_watch_, std::move(pidfd), "docker's end")) return *failed;
  boost::system::error_code ec;
  life->out_.non_blocking(true, ec);
  if (ec) return Failure{"cannot watch docker's terminal: " + ec.message()};
  return life;
}

void ChildLifecycle::kill() const { child_.signal_group(SIGKILL); }

void ChildLifecycle::ask_to_end() {
  if (asked_to_end_ || reaped()) return;
  asked_to_end_ = true;
  if (terminal_) child_.signal_group(SIGHUP);
  child_.signal_group(SIGTERM);
  kill_timer_.expires_after(kTerminateGrace);
  // The timer dies with this object, and its handler then only sees the abort.
  kill_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) kill();
  });
}

asio::awaitable<void> ChildLifecycle::wait_exit() {
  bool look_first = true;
  for (;;) {
    if (!look_first || !readable_now(exit_watch_)) {
      auto [ec] =
          co_await exit_watch_.async_wait(asio::posix::stream_descriptor::wait_read, kUseTuple);
      if (ec) co_return;
    }
    look_first = false;
    // Kill the rest of the group before reaping: until then the zombie holds
    // the group id, so it cannot belong to anybody else.
    child_.signal_group(SIGKILL);
    if (child_.try_reap()) {
      kill_timer_.cancel();
      co_return;
    }
  }
}

asio::awaitable<void> ChildLifecycle::wait_exit_then_grace() {
  co_await wait_exit();
  // Cancelled, which is the usual case (the output ended first): awaiting
  // anything more in a cancelled coroutine would only throw.
  if (!reaped()) co_return;
  asio::steady_timer grace(exit_watch_.get_executor(), kDrainGrace);
  co_await grace.async_wait(kUseTuple);
}

asio::awaitable<int> ChildLifecycle::run_to_exit(asio::awaitable<void> output) {
  co_await (std::move(output) || wait_exit_then_grace());
  if (!reaped()) co_await wait_exit();
  // Still running only when cancelled: a wait for the exit ends early then.
  if (!reaped()) throw boost::system::system_error(asio::error::operation_aborted);
  co_return *child_.try_reap();
}

asio::awaitable<void> ChildLifecycle::drain(asio::posix::stream_descriptor& descriptor) {
  if (!descriptor.is_open()) co_return;
  std::array<char, kReadChunk> chunk;
  for (;;) {
    // The end of the output, or cancelled once the child is reaped. The
    // descriptor stays open until then, so the child never gets SIGPIPE.
    auto [ec, n] = co_await descriptor.async_read_some(asio::buffer(chunk), kUseTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> ChildLifecycle::end_gently() {
  if (reaped()) co_return;
  ask_to_end();
  co_await run_to_exit(drain(out_) && drain(err_));
}

}  // namespace nimbrel::docker_ops
