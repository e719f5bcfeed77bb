#pragma once
// A program on a pseudo-terminal of its own, run for a client that types into
// it and reads its screen, whatever carries the bytes: the child on its
// terminal, the input the client has sent and the child has not taken yet,
// the output as chunks, the window size, and the run's one outcome. It knows
// nothing of the connection; its owner moves the bytes and decides when the
// run is over early. Single-threaded: every call on the run's executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "process/arguments.h"
#include "process/pty_child.h"
#include "util/latch.h"
#include "util/result.h"

namespace nimbrel::process {
class ChildLifecycle;
}  // namespace nimbrel::process

namespace nimbrel::docker_ops {

using process::WindowSize;

// Input messages the child has not taken yet. Past it queue_input waits, so
// whoever feeds the run is slowed down instead of growing memory.
inline constexpr std::size_t kInputBacklog = 16;

// How a run that ended by itself ended.
struct TerminalOutcome {
  int exit_status = 0;
  bool produced_output = false;  // the child wrote anything to its terminal
};

class TerminalRun {
 public:
  // Takes a chunk of the child's output and completes once it has been
  // passed on; the next read of the terminal waits for that. False when the
  // chunk cannot go anywhere any more: no more output is read.
  using OutputSink = std::function<boost::asio::awaitable<bool>(std::string_view chunk)>;

  // Starts `argv` on a new terminal of `size` (see start_on_terminal) and
  // takes charge of it on `executor`. Fails, saying why, when it cannot be
  // started or watched; the failure's kind tells the caller's mistake
  // (kBadInput) from the system's.
  // REQUIRES: as start_on_terminal.
  static Result<std::unique_ptr<TerminalRun>> start(const process::Arguments& argv,
                                                    WindowSize size,
                                                    const boost::asio::any_io_executor& executor);

  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;
  ~TerminalRun();

  // The child's life, until it is reaped: its output goes to `sink` as fast
  // as the sink takes it, queued input to the child as it takes it. Returns
  // the outcome once the child has ended and its output has been read.
  // Throws boost::system::system_error(operation_aborted) when cancelled
  // before (the child may still run: end it with end_gently).
  // REQUIRES: called at most once.
  boost::asio::awaitable<TerminalOutcome> run(OutputSink sink);

  // Queues `bytes` for the child, waiting while kInputBacklog messages are
  // queued. True once queued; false once the input has been closed. What
  // reaches a terminal that nothing holds any more is dropped.
  boost::asio::awaitable<bool> queue_input(std::string bytes);
  // No more input will be taken: a queue_input waiting for room returns
  // false, and later ones return false at once.
  void close_input();

  // Sets the window size; the child's foreground group gets SIGWINCH.
  // Fails, saying why.
  Result<WindowSize> resize(WindowSize size);

  // Asks the child to end as a hung-up terminal's session is asked (see
  // ChildLifecycle::ask_to_end); its output and outcome still come.
  void ask_to_end();
  // SIGKILL to the child's group at once.
  void kill();
  // Ends the child gently and completes once it is reaped, its output read
  // and dropped meanwhile; at once when it has been reaped already.
  boost::asio::awaitable<void> end_gently();

 private:
  explicit TerminalRun(std::unique_ptr<process::ChildLifecycle> child);
  boost::asio::awaitable<void> read_output(OutputSink& sink);
  boost::asio::awaitable<void> write_input();
  boost::asio::awaitable<bool> write_to_terminal(std::string_view bytes);

  std::unique_ptr<process::ChildLifecycle> child_;
  boost::asio::experimental::channel<void(boost::system::error_code, std::string)> input_;
  Latch input_closed_;
  bool produced_output_ = false;
};

}  // namespace nimbrel::docker_ops
