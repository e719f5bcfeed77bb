#include "docker_ops/docker_run.h"

#include <signal.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

#include "docker_ops/child_posix.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace nimbrel::docker_ops {
namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;
// After docker's end and the kill of its group, a process that escaped the
// group may still hold a pipe open; stop waiting for it after this.
constexpr std::chrono::seconds kDrainGrace{2};
// How long a command asked to stop with SIGTERM may take before SIGKILL.
constexpr std::chrono::seconds kTerminateGrace{5};

struct Budget {
  std::size_t used = 0;
  bool exceeded = false;
};

asio::awaitable<void> read_stream(asio::posix::stream_descriptor& pipe, OutputText& text,
                                  Budget& budget, const Child& child) {
  std::array<char, kReadChunk> chunk;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), kUseTuple);
    if (ec) break;  // end of file, or the pipe was closed after the grace period
    if (budget.used + n > kOutputLimit) {
      budget.exceeded = true;
      child.signal_group(SIGKILL);
      break;
    }
    budget.used += n;
    text.append(std::string_view(chunk.data(), n));
  }
  text.finish();
}

asio::awaitable<void> write_stdin(asio::posix::stream_descriptor& pipe, std::string_view bytes) {
  if (pipe.is_open()) {
    // EPIPE (the child exited or closed stdin unread) is not a failure.
    co_await asio::async_write(pipe, asio::buffer(bytes), kUseTuple);
    boost::system::error_code ignored;
    pipe.close(ignored);
  }
}

// Completes once the child has ended and what was left of its group has been
// killed; reaps the child.
asio::awaitable<void> wait_exit(asio::posix::stream_descriptor& pidfd, Child& child) {
  for (;;) {
    auto [ec] = co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, kUseTuple);
    if (ec) co_return;  // cancelled: the caller decides what happens next
    // Kill the rest of the group before reaping: until then the zombie holds
    // the group id, so it cannot belong to anybody else.
    child.signal_group(SIGKILL);
    if (child.try_reap()) co_return;
  }
}

asio::awaitable<void> wait_exit_then_grace(asio::posix::stream_descriptor& pidfd, Child& child) {
  co_await wait_exit(pidfd, child);
  asio::steady_timer grace(co_await asio::this_coro::executor, kDrainGrace);
  co_await grace.async_wait(kUseTuple);
}

// Ends a command whose client went away: SIGTERM to its group (docker passes
// it on to a container it is attached to), SIGKILL after a grace period, then
// reaps it. Holds the slot until then, so no two children ever overlap.
asio::awaitable<void> end_gently(Child child, asio::posix::stream_descriptor exit_watch,
                                 service::RunSlot::Lease lease) {
  lease.set_stopper([&child](bool) { child.signal_group(SIGKILL); });
  child.signal_group(SIGTERM);
  asio::steady_timer grace(exit_watch.get_executor(), kTerminateGrace);
  co_await (wait_exit(exit_watch, child) || grace.async_wait(kUseTuple));
  if (!child.reaped()) {
    child.signal_group(SIGKILL);
    co_await wait_exit(exit_watch, child);
  }
}

}  // namespace

asio::awaitable<Result<RunResult>> run_docker(service::RunSlot& slot,
                                              const std::vector<std::string>& arguments,
                                              std::optional<std::string_view> stdin_text) {
  auto lease = co_await slot.acquire();

  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.emplace_back("docker");
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto started = Child::start(argv, stdin_text ? StdinMode::kPipe : StdinMode::kNull);
  if (!started) co_return Failure{started.error()};
  Child child = std::move(*started);

  const auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(executor, child.take_stdout().release());
  asio::posix::stream_descriptor err(executor, child.take_stderr().release());
  asio::posix::stream_descriptor in(executor);
  if (stdin_text) in.assign(child.take_stdin().release());
  asio::posix::stream_descriptor exit_watch(executor, child.take_pidfd().release());

  // At shutdown the command is asked to end like any other; its reply still
  // goes out if it does.
  lease.set_stopper([&child](bool force) { child.signal_group(force ? SIGKILL : SIGTERM); });

  RunResult result;
  Budget budget;
  const std::string_view stdin_bytes = stdin_text.value_or(std::string_view());
  bool cancelled = false;
  try {
    co_await ((read_stream(out, result.stdout_text, budget, child) &&
               read_stream(err, result.stderr_text, budget, child) &&
               write_stdin(in, stdin_bytes)) ||
              wait_exit_then_grace(exit_watch, child));
    if (!child.reaped()) co_await wait_exit(exit_watch, child);
  } catch (const boost::system::system_error&) {
    cancelled = true;
  }
  // Cancellation means the client went away: nobody waits for this result.
  if (cancelled || !child.reaped()) {
    asio::co_spawn(executor, end_gently(std::move(child), std::move(exit_watch), std::move(lease)),
                   asio::detached);
    throw boost::system::system_error(asio::error::operation_aborted);
  }

  if (budget.exceeded) {
    co_return Failure{"the command's output passed the limit of 64 MiB; the command was ended"};
  }
  result.exit_status = child.try_reap().value_or(-SIGKILL);
  co_return result;
}

}  // namespace nimbrel::docker_ops
