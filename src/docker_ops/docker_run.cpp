#include "docker_ops/docker_run.h"

#include <signal.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>

#include "util/report_escaped.h"
#include "util/size_text.h"
#include "util/use_tuple.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace nimbrel::docker_ops {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// After docker's end and the kill of its group, a process that escaped the
// group may still hold a pipe open; stop waiting for it after this.
constexpr std::chrono::seconds kDrainGrace{2};
// How long a command asked to stop with SIGTERM may take before SIGKILL.
constexpr std::chrono::seconds kTerminateGrace{5};

asio::awaitable<void> read_stream(asio::posix::stream_descriptor& pipe, OutputStream stream,
                                  OutputSink& sink, const Child& child) {
  std::array<char, kReadChunk> chunk;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), kUseTuple);
    if (ec) break;  // end of file, or the pipe was closed after the grace period
    if (!co_await sink.output(stream, std::string_view(chunk.data(), n))) {
      child.signal_group(SIGKILL);
      break;
    }
  }
  sink.end(stream);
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
// killed; reaps the child. Returns early only when cancelled.
asio::awaitable<void> wait_exit(asio::posix::stream_descriptor& exit_watch, Child& child) {
  for (;;) {
    auto [ec] =
        co_await exit_watch.async_wait(asio::posix::stream_descriptor::wait_read, kUseTuple);
    if (ec) co_return;
    // Kill the rest of the group before reaping: until then the zombie holds
    // the group id, so it cannot belong to anybody else.
    child.signal_group(SIGKILL);
    if (child.try_reap()) co_return;
  }
}

asio::awaitable<void> wait_exit_then_grace(asio::posix::stream_descriptor& exit_watch,
                                           Child& child) {
  co_await wait_exit(exit_watch, child);
  // Cancelled, which is the usual case (both streams ended first): awaiting
  // anything more in a cancelled coroutine would only throw.
  if (!child.reaped()) co_return;
  asio::steady_timer grace(co_await asio::this_coro::executor, kDrainGrace);
  co_await grace.async_wait(kUseTuple);
}

// Reads and drops what comes on `pipe` until its end, then waits to be
// cancelled: a command that is stopping may still write, and a closed pipe
// would end it with SIGPIPE before it has stopped cleanly.
asio::awaitable<void> discard(asio::posix::stream_descriptor& pipe) {
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(chunk), kUseTuple);
    if (ec) break;
  }
  asio::steady_timer never(pipe.get_executor(), asio::steady_timer::time_point::max());
  co_await never.async_wait(kUseTuple);
}

// SIGTERM to the group, SIGKILL after the grace period; reaps the child.
asio::awaitable<void> terminate(asio::posix::stream_descriptor& exit_watch, Child& child) {
  child.signal_group(SIGTERM);
  asio::steady_timer grace(exit_watch.get_executor(), kTerminateGrace);
  co_await (wait_exit(exit_watch, child) || grace.async_wait(kUseTuple));
  if (!child.reaped()) {
    child.signal_group(SIGKILL);
    co_await wait_exit(exit_watch, child);
  }
}

// Ends a command whose client went away: SIGTERM to its group (docker passes
// it on to a container it is attached to), SIGKILL after a grace period, then
// reaps it, reading its output all the while; the pipes close only then.
// Holds the slot until then, so no two children ever overlap.
asio::awaitable<void> end_gently(Child child, asio::posix::stream_descriptor exit_watch,
                                 asio::posix::stream_descriptor out,
                                 asio::posix::stream_descriptor err,
                                 RunSlot::Lease lease) {
  lease.set_stopper([&child](bool) { child.signal_group(SIGKILL); });
  co_await (terminate(exit_watch, child) || (discard(out) && discard(err)));
}

// Collects both streams whole, within kOutputLimit.
class CollectingSink final : public OutputSink {
 public:
  explicit CollectingSink(RunResult& result) : result_(result) {}

  asio::awaitable<bool> output(OutputStream stream, std::string_view bytes) override {
    if (used_ + bytes.size() > kOutputLimit) {
      exceeded_ = true;
      co_return false;
    }
    used_ += bytes.size();
    text(stream).append(bytes);
    co_return true;
  }
  void end(OutputStream stream) override { text(stream).finish(); }
  bool exceeded() const { return exceeded_; }

 private:
  OutputText& text(OutputStream stream) {
    return stream == OutputStream::kStdout ? result_.stdout_text : result_.stderr_text;
  }
  RunResult& result_;
  std::size_t used_ = 0;
  bool exceeded_ = false;
};

}  // namespace

DockerRun::DockerRun(Child child, RunSlot::Lease lease,
                     std::optional<std::string> stdin_text, const asio::any_io_executor& executor)
    : child_(std::move(child)),
      lease_(std::move(lease)),
      stdin_text_(std::move(stdin_text)),
      stdout_(executor),
      stderr_(executor),
      stdin_(executor),
      exit_watch_(executor) {
  // At shutdown the command is asked to end like any other; its reply still
  // goes out if it does.
  lease_.set_stopper([this](bool force) { child_.signal_group(force ? SIGKILL : SIGTERM); });
}

std::optional<Failure> DockerRun::watch_descriptors() {
  const auto watch = [](asio::posix::stream_descriptor& descriptor, UniqueFd fd,
                        const char* what) -> std::optional<Failure> {
    boost::system::error_code ec;
    descriptor.assign(fd.get(), ec);
    if (ec) return Failure{std::string("cannot watch ") + what + ": " + ec.message()};
    fd.release();  // the descriptor owns it now
    return std::nullopt;
  };
  if (auto failed = watch(stdout_, child_.take_stdout(), "docker's stdout")) return failed;
  if (auto failed = watch(stderr_, child_.take_stderr(), "docker's stderr")) return failed;
  if (auto failed = watch(exit_watch_, child_.take_pidfd(), "docker's end")) return failed;
  if (stdin_text_) return watch(stdin_, child_.take_stdin(), "docker's stdin");
  return std::nullopt;
}

asio::awaitable<Result<std::unique_ptr<DockerRun>>> DockerRun::start(
    RunSlot& slot, const std::vector<std::string>& arguments,
    std::optional<std::string> stdin_text) {
  auto lease = co_await slot.acquire();
  std::vector<std::string> argv;
  argv.reserve(arguments.size() + 1);
  argv.emplace_back("docker");
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto started = Child::start(argv, stdin_text ? StdinMode::kPipe : StdinMode::kNull);
  if (!started) co_return started.failure();
  auto run = std::make_unique<DockerRun>(std::move(*started), std::move(lease),
                                         std::move(stdin_text),
                                         co_await asio::this_coro::executor);
  // On failure the child is killed and reaped with the run.
  if (auto failed = run->watch_descriptors()) co_return std::move(*failed);
  co_return run;
}

void DockerRun::hand_over() noexcept {
  // Nobody waits for this result any more.
  asio::co_spawn(exit_watch_.get_executor(),
                 end_gently(std::move(child_), std::move(exit_watch_), std::move(stdout_),
                            std::move(stderr_), std::move(lease_)),
                 ReportEscaped("stopped ending a command nobody waits for"));
}

asio::awaitable<int> DockerRun::finish(OutputSink& sink) {
  // However this wait ends early (a cancellation: the client left or could
  // not be written to), the child is handed on to be ended gently.
  struct HandOverUnlessReaped {
    DockerRun& run;
    ~HandOverUnlessReaped() {
      if (!run.child_.reaped()) run.hand_over();
    }
  } hand_over_unless_reaped{*this};
  asio::awaitable<void> streams = read_stream(stdout_, OutputStream::kStdout, sink, child_) &&
                                  read_stream(stderr_, OutputStream::kStderr, sink, child_);
  // Most runs have no stdin, and await one concurrent group fewer.
  if (stdin_text_) streams = std::move(streams) && write_stdin(stdin_, *stdin_text_);
  co_await (std::move(streams) || wait_exit_then_grace(exit_watch_, child_));
  if (!child_.reaped()) co_await wait_exit(exit_watch_, child_);
  // Still running only when cancelled: a wait for the exit ends early then.
  if (!child_.reaped()) throw boost::system::system_error(asio::error::operation_aborted);
  co_return *child_.try_reap();
}

asio::awaitable<Result<RunResult>> run_docker(RunSlot& slot,
                                              const std::vector<std::string>& arguments,
                                              std::optional<std::string> stdin_text) {
  auto run = co_await DockerRun::start(slot, arguments, std::move(stdin_text));
  if (!run) co_return run.failure();
  RunResult result;
  CollectingSink sink(result);
  result.exit_status = co_await (*run)->finish(sink);
  if (sink.exceeded()) {
    co_return Failure{"the command's output passed the limit of " + size_text(kOutputLimit) +
                          "; the command was ended",
                      Errc::kLimit};
  }
  co_return result;
}

}  // namespace nimbrel::docker_ops
