#include "docker_ops/terminal_run.h"

#include <poll.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <utility>
#include <variant>

#include "process/child_lifecycle.h"
#include "process/output_reader.h"
#include "util/fair_turns.h"
#include "util/use_tuple.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace nimbrel::docker_ops {
namespace {

// A terminal that no process holds any more reports itself writable for
// ever, while writes to its full input queue keep failing with EAGAIN.
bool hung_up(asio::posix::stream_descriptor& master) {
  pollfd polled{master.native_handle(), POLLOUT, 0};
  return ::poll(&polled, 1, 0) == 1 && (polled.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

Result<std::unique_ptr<TerminalRun>> TerminalRun::start(const process::Arguments& argv,
                                                        WindowSize size,
                                                        const asio::any_io_executor& executor) {
  auto started = process::start_on_terminal(argv, size);
  if (!started) return started.failure();
  auto child = process::ChildLifecycle::on_terminal(std::move(*started), executor);
  if (!child) return child.failure();
  return std::unique_ptr<TerminalRun>(new TerminalRun(std::move(*child)));
}

TerminalRun::TerminalRun(std::unique_ptr<process::ChildLifecycle> child)
    : child_(std::move(child)),
      input_(child_->executor(), kInputBacklog),
      input_closed_(child_->executor()) {}

TerminalRun::~TerminalRun() = default;

asio::awaitable<TerminalOutcome> TerminalRun::run(OutputSink sink) {
  // Input is written beside the output for as long as the child lives; the
  // writer has no end of its own.
  auto ended = co_await (child_->run_to_exit(read_output(sink)) || write_input());
  co_return TerminalOutcome{std::get<0>(ended), produced_output_};
}

asio::awaitable<bool> TerminalRun::queue_input(std::string bytes) {
  if (input_closed_.is_set()) co_return false;
  auto queued = co_await (input_.async_send(boost::system::error_code{}, std::move(bytes), kUseTuple) ||
                          input_closed_.wait());
  co_return queued.index() == 0 && !std::get<0>(std::get<0>(queued));
}

void TerminalRun::close_input() { input_closed_.set(); }

Result<WindowSize> TerminalRun::resize(WindowSize size) {
  return process::set_window_size(child_->master().native_handle(), size);
}

void TerminalRun::ask_to_end() { child_->ask_to_end(); }

void TerminalRun::kill() { child_->kill(); }

asio::awaitable<void> TerminalRun::end_gently() { co_await child_->end_gently(); }

// The child's output, as fast as the sink takes it: the next read of the
// terminal waits until the sink has taken the last chunk, so a fast writer
// waits for its reader instead of growing memory.
asio::awaitable<void> TerminalRun::read_output(OutputSink& sink) {
  std::vector<char> chunk(process::kReadChunk);
  FairTurns turns(child_->executor());
  // Until EIO (no process holds the terminal any more), or cancelled. What
  // is there already goes in the same chunk: fewer, larger writes.
  co_await process::read_output(
      *child_, process::OutputPipe::kStdout, turns, chunk,
      [this, &sink](std::string_view bytes) {
        produced_output_ = true;
        return sink(bytes);
      },
      process::ReadPlan{.gather = true});
}

// Hands queued input to the terminal as the child takes it; once the
// terminal is hung up, nothing takes it and it is dropped.
asio::awaitable<void> TerminalRun::write_input() {
  bool taken = true;
  for (;;) {
    auto [ec, bytes] = co_await input_.async_receive(kUseTuple);
    if (ec) {
      // Cancelled: the run is over and so is its writer. (The channel is
      // never closed, so nothing else ends a receive.)
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (taken) taken = co_await write_to_terminal(bytes);
  }
}

asio::awaitable<bool> TerminalRun::write_to_terminal(std::string_view bytes) {
  asio::posix::stream_descriptor& master = child_->master();
  while (!bytes.empty()) {
    boost::system::error_code ec;
    const std::size_t n = master.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (!ec && n > 0) {
      bytes.remove_prefix(n);
      continue;
    }
    if (ec != asio::error::would_block || hung_up(master)) co_return false;
    auto [wait_ec] =
        co_await master.async_wait(asio::posix::stream_descriptor::wait_write, kUseTuple);
    if (wait_ec) co_return false;
  }
  co_return true;
}

}  // namespace nimbrel::docker_ops
