#include "process/child_lifecycle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <string>

#include "process/output_reader.h"
#include "util/use_tuple.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace nimbrel::process {

ChildLifecycle::ChildLifecycle(std::unique_ptr<ChildProcess> child,
                               const asio::any_io_executor& executor, bool terminal)
    : child_(std::move(child)), executor_(executor), terminal_(terminal) {}

// A child still running is killed before its descriptors close (and reaped
// by ~Child after), so it never sees a closed pipe while it runs. What is
// left of an ended child's group ~Child kills itself.
ChildLifecycle::~ChildLifecycle() {
  if (!child_->ended()) kill();
}

std::optional<Failure> ChildLifecycle::register_with_loop(
    asio::posix::stream_descriptor& descriptor, UniqueFd fd, const char* what) const {
  boost::system::error_code ec;
  descriptor.assign(fd.get(), ec);
  if (ec) return Failure{"cannot watch " + child_->program() + "'s " + what + ": " + ec.message()};
  fd.release();  // the descriptor owns it now
  return std::nullopt;
}

boost::system::error_code ChildLifecycle::register_lazily(
    asio::posix::stream_descriptor& descriptor, UniqueFd& fd) {
  boost::system::error_code ec;
  if (descriptor.is_open()) return ec;
  descriptor.assign(fd.get(), ec);
  if (!ec) fd.release();  // the descriptor owns it now
  return ec;
}

Result<std::unique_ptr<ChildLifecycle>> ChildLifecycle::on_pipes(
    Child child, const asio::any_io_executor& executor) {
  PipeEnds ends{child.take_stdout(), child.take_stderr(), child.take_stdin(), child.take_pidfd()};
  return on_pipes(std::make_unique<Child>(std::move(child)), std::move(ends), executor);
}

Result<std::unique_ptr<ChildLifecycle>> ChildLifecycle::on_pipes(
    std::unique_ptr<ChildProcess> child, PipeEnds ends, const asio::any_io_executor& executor) {
  std::unique_ptr<ChildLifecycle> life(new ChildLifecycle(std::move(child), executor, false));
  // The output pipes and the pidfd are registered with the loop only when
  // a wait is needed; a quick child is read, reaped and done without.
  life->out_fd_ = std::move(ends.out);
  life->err_fd_ = std::move(ends.err);
  life->pidfd_ = std::move(ends.pidfd);
  // On failure the child is killed and reaped with `life`.
  if (ends.in.valid()) {
    if (auto failed =
            life->register_with_loop(life->made(life->in_), std::move(ends.in), "stdin")) {
      return *failed;
    }
  }
  return life;
}

Result<std::unique_ptr<ChildLifecycle>> ChildLifecycle::on_terminal(
    TerminalChild child, const asio::any_io_executor& executor) {
  UniqueFd pidfd = child.child.take_pidfd();
  return on_terminal(std::make_unique<Child>(std::move(child.child)), std::move(child.master),
                     std::move(pidfd), executor);
}

Result<std::unique_ptr<ChildLifecycle>> ChildLifecycle::on_terminal(
    std::unique_ptr<ChildProcess> child, UniqueFd master, UniqueFd pidfd,
    const asio::any_io_executor& executor) {
  std::unique_ptr<ChildLifecycle> life(new ChildLifecycle(std::move(child), executor, true));
  if (auto failed =
          life->register_with_loop(life->made(life->out_), std::move(master), "terminal")) {
    return *failed;
  }
  if (auto failed =
          life->register_with_loop(life->made(life->pidfd_registered_), std::move(pidfd), "end")) {
    return *failed;
  }
  boost::system::error_code ec;
  life->out_->non_blocking(true, ec);
  if (ec) {
    return Failure{"cannot watch " + life->child_->program() + "'s terminal: " + ec.message()};
  }
  return life;
}

void ChildLifecycle::kill() const { child_->signal_group(SIGKILL); }

void ChildLifecycle::ask_to_end() {
  if (asked_to_end_ || ended()) return;
  asked_to_end_ = true;
  if (terminal_) child_->signal_group(SIGHUP);
  child_->signal_group(SIGTERM);
  auto& kill_timer = made(kill_timer_);
  kill_timer.expires_after(kTerminateGrace);
  // The timer dies with this object, and its handler then only sees the abort.
  kill_timer.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) kill();
  });
}

PipeRead ChildLifecycle::read_now(OutputPipe pipe, std::span<char> buffer) {
  auto& descriptor = pipe == OutputPipe::kStdout ? out_ : err_;
  auto& fd = pipe == OutputPipe::kStdout ? out_fd_ : err_fd_;
  // The parent's ends do not block, registered or not.
  const int readable = is_open(descriptor) ? descriptor->native_handle() : fd.get();
  if (readable < 0) return PipeRead{};  // a terminal has no stderr
  for (;;) {
    const ssize_t n = ::read(readable, buffer.data(), buffer.size());
    if (n >= 0) {
      const auto size = static_cast<std::size_t>(n);
      if (!terminal_ && size == buffer.size()) grow(pipe);
      return PipeRead{{}, size};
    }
    if (errno == EINTR) continue;
    // What the pipe holds still goes out after the grace; an empty pipe that
    // a process which left the group keeps open is taken as its end.
    if (errno == EAGAIN) return grace_over_ ? PipeRead{} : PipeRead{asio::error::would_block, 0};
    return PipeRead{{errno, boost::system::system_category()}, 0};
  }
}

asio::awaitable<boost::system::error_code> ChildLifecycle::wait_readable(OutputPipe pipe) {
  if (grace_over_) co_return asio::error::operation_aborted;
  auto& descriptor = made(pipe == OutputPipe::kStdout ? out_ : err_);
  auto& fd = pipe == OutputPipe::kStdout ? out_fd_ : err_fd_;
  if (auto ec = register_lazily(descriptor, fd)) {
    // Unregistered, the output cannot be read without blocking it: the
    // command ends here (its exit is still awaited).
    kill();
    co_return ec;
  }
  auto [ec] = co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read, kUseTuple);
  co_return ec;
}

void ChildLifecycle::grow(OutputPipe pipe) {
  bool& grown = pipe == OutputPipe::kStdout ? out_grown_ : err_grown_;
  if (grown) return;
  grown = true;
  auto& descriptor = pipe == OutputPipe::kStdout ? out_ : err_;
  const auto& fd = pipe == OutputPipe::kStdout ? out_fd_ : err_fd_;
  // Refused where the system does not allow it; the pipe then keeps its size.
  ::fcntl(is_open(descriptor) ? descriptor->native_handle() : fd.get(), F_SETPIPE_SZ,
          kLargeOutputPipeSize);
}

bool ChildLifecycle::reap_if_ended() {
  // Kill the rest of the group before reaping: until then the zombie holds
  // the group id, so it cannot belong to anybody else.
  child_->signal_group(SIGKILL);
  if (!child_->try_reap()) return false;
  if (kill_timer_) kill_timer_->cancel();
  return true;
}

asio::awaitable<void> ChildLifecycle::wait_exit() {
  // The loop learns of readiness from edges: one that came before anybody
  // waited is not told again, so the child is asked directly first (and a
  // child already ended needs no registration at all).
  const int pidfd = is_open(pidfd_registered_) ? pidfd_registered_->native_handle() : pidfd_.get();
  if (child_->ended_status() && reap_if_ended()) co_return;
  if (auto ec = register_lazily(made(pidfd_registered_), pidfd_)) {
    // Never seen in practice (the loop is out of memory); the child is
    // killed and its end awaited without the loop, which is short then.
    kill();
    pollfd polled{pidfd, POLLIN, 0};
    while (::poll(&polled, 1, -1) == -1 && errno == EINTR) {
    }
    reap_if_ended();
    co_return;
  }
  for (;;) {
    auto [ec] = co_await pidfd_registered_->async_wait(asio::posix::stream_descriptor::wait_read,
                                                       kUseTuple);
    if (ec) co_return;
    // The loop's word is a hint, not a fact: it may pass on readiness it
    // collected for an earlier descriptor with the same number (the last
    // command's pidfd, closed and its number reused within one turn). The
    // group is killed only once the child has really ended.
    if (child_->ended_status() && reap_if_ended()) co_return;
  }
}

asio::awaitable<int> ChildLifecycle::exit_status() {
  if (auto status = child_->ended_status()) co_return *status;
  co_return co_await reaped_status();
}

asio::awaitable<int> ChildLifecycle::reaped_status() {
  co_await wait_exit();
  if (!reaped()) throw boost::system::system_error(asio::error::operation_aborted);
  co_return *child_->try_reap();
}

asio::awaitable<void> ChildLifecycle::wait_exit_then_grace() {
  co_await wait_exit();
  // Cancelled, which is the usual case (the output ended first): awaiting
  // anything more in a cancelled coroutine would only throw.
  if (!reaped()) co_return;
  asio::steady_timer grace(executor_, kDrainGrace);
  auto [ec] = co_await grace.async_wait(kUseTuple);
  if (ec || terminal_) co_return;
  // The grace bounds the wait for pipes that nothing writes to any more, not
  // the handing on of what they hold: a live reader that is slow to take the
  // last of the output after the child ended still gets all of it. So the reads
  // waiting now are ended, later reads take only what is there, and the
  // output side finishes by itself (ending this wait).
  grace_over_ = true;
  boost::system::error_code ignored;
  if (is_open(out_)) out_->cancel(ignored);
  if (is_open(err_)) err_->cancel(ignored);
  grace.expires_at(asio::steady_timer::time_point::max());
  co_await grace.async_wait(kUseTuple);
}

asio::awaitable<int> ChildLifecycle::run_to_exit(asio::awaitable<void> output) {
  co_await (std::move(output) || wait_exit_then_grace());
  // Still running only when cancelled: a wait for the exit ends early then.
  co_return co_await reaped_status();
}

asio::awaitable<void> ChildLifecycle::drain(OutputPipe pipe, FairTurns& turns) {
  std::array<char, kReadChunk> chunk;
  // To the end of the output, or cancelled once the child is reaped. The
  // descriptor stays open until then, so the child never gets SIGPIPE.
  co_await read_output(*this, pipe, turns, chunk,
                       [](std::string_view) -> asio::awaitable<bool> { co_return true; });
}

asio::awaitable<void> ChildLifecycle::end_gently() {
  if (reaped()) co_return;
  ask_to_end();
  FairTurns turns(executor_);
  co_await run_to_exit(drain(OutputPipe::kStdout, turns) && drain(OutputPipe::kStderr, turns));
}

}  // namespace nimbrel::process
