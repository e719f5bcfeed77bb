#pragma once
// The life of a started child on the event loop, the same for a run
// on pipes and a terminal: its descriptors registered with the loop, the wait
// for its end (what is left of its group killed, the child reaped), and its
// gentle end (asked to stop, killed after a grace period, its output read
// and dropped meanwhile so that it can still write while it stops).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "process/child.h"
#include "process/pty_child.h"
#include "process/unique_fd.h"
#include "util/fair_turns.h"
#include "util/result.h"

namespace nimbrel::process {

// How much of a child's output one read takes.
inline constexpr std::size_t kReadChunk = 64 * 1024;
// What an output pipe that has filled a read grows to, when the system
// allows it (an unprivileged user may not pass /proc/sys/fs/pipe-max-size,
// or its quota of pipe memory): the child then waits less often for the
// service to read. A quick command's pipes keep the default, which costs
// nothing to make and free.
inline constexpr int kLargeOutputPipeSize = 1024 * 1024;
// How long a child asked to stop may take before SIGKILL.
inline constexpr std::chrono::seconds kTerminateGrace{5};
// After the child's end and the kill of its group, a process that left the
// group may still hold its output open; the output is read no longer than
// this.
inline constexpr std::chrono::seconds kDrainGrace{2};

// A pipe of the child's output.
enum class OutputPipe { kStdout, kStderr };

// What one read of an output pipe gave: `size` bytes, or its end when `size`
// is 0 and `error` is not set.
struct PipeRead {
  boost::system::error_code error;
  std::size_t size = 0;
};

// The parent's ends of a child's pipes and its pidfd. `in` may be invalid
// (no stdin pipe); the output ends do not block.
struct PipeEnds {
  UniqueFd out;
  UniqueFd err;
  UniqueFd in;
  UniqueFd pidfd;
};

class ChildLifecycle {
 public:
  // Takes charge of `child` started on pipes: its stdout, stderr, pidfd and,
  // when it has one, the write end of its stdin. Fails, saying why, when the
  // loop cannot watch one of them (the child is then killed and reaped).
  static Result<std::unique_ptr<ChildLifecycle>> on_pipes(
      Child child, const boost::asio::any_io_executor& executor);
  // The same for any child whose ends are given apart (a test's stand-in).
  static Result<std::unique_ptr<ChildLifecycle>> on_pipes(
      std::unique_ptr<ChildProcess> child, PipeEnds ends,
      const boost::asio::any_io_executor& executor);
  // Takes charge of `child` started on a terminal; its master is set
  // non-blocking here. Fails as on_pipes does.
  static Result<std::unique_ptr<ChildLifecycle>> on_terminal(
      TerminalChild child, const boost::asio::any_io_executor& executor);
  // The same for any child on the terminal whose master is `master`.
  static Result<std::unique_ptr<ChildLifecycle>> on_terminal(
      std::unique_ptr<ChildProcess> child, UniqueFd master, UniqueFd pidfd,
      const boost::asio::any_io_executor& executor);

  ChildLifecycle(const ChildLifecycle&) = delete;
  ChildLifecycle& operator=(const ChildLifecycle&) = delete;
  ~ChildLifecycle();

  // The write end of the child's stdin (closed when it was not given one),
  // and a terminal's master, for the owner to read and write.
  boost::asio::posix::stream_descriptor& stdin_pipe() { return made(in_); }
  boost::asio::posix::stream_descriptor& master() { return made(out_); }
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Reads what `pipe` holds now into `buffer` (0 bytes at its end), without
  // waiting and without the loop: fails with would_block when it holds
  // nothing yet. A quick child has often written and closed its pipes before
  // anybody waits, and is then read without registering anything. Once the
  // drain grace is over (see run_to_exit), an empty pipe reads as its end. On
  // a terminal, kStdout is the master, and kStderr reads as ended.
  PipeRead read_now(OutputPipe pipe, std::span<char> buffer);
  // Waits until `pipe` may be read again (bytes, its end or an error),
  // registering it with the loop the first time; the wait is a turn of the
  // loop. Call it only after read_now failed with would_block: the loop
  // reports changes, not states. Fails with operation_aborted when cancelled
  // (also by the end of the drain grace). A pipe the loop cannot watch ends
  // the command: its group is killed and the wait fails.
  // (The one loop that reads an output through both is process/output_reader.)
  boost::asio::awaitable<boost::system::error_code> wait_readable(OutputPipe pipe);

  // Once both output pipes have ended: waits for the child's exit and returns
  // its status, as run_to_exit does; no drain grace is needed then. A child
  // that has ended already (a quick command) is left unreaped, for the
  // destructor to kill what is left of its group and reap it: its owner can
  // answer first and clean up after.
  boost::asio::awaitable<int> exit_status();

  // Awaits `output` (the reading of the child's output to its end) beside the
  // child's exit, and returns the exit status once the child is reaped. When
  // the child has ended, what is left of its group is killed; `output` then
  // gets kDrainGrace more to wait for its pipes. Past it, on pipes, the reads
  // waiting are ended and later ones take only what the pipes hold, so the
  // output still goes on to a slow consumer and then ends; on a terminal,
  // `output` is cancelled. Throws
  // boost::system::system_error(operation_aborted) when cancelled before the
  // child is reaped (it may still run).
  boost::asio::awaitable<int> run_to_exit(boost::asio::awaitable<void> output);

  // Asks the child to end: SIGHUP first on a terminal (what a hang-up sends
  // its session), then SIGTERM to its group; SIGKILL to the group if it is
  // still there kTerminateGrace later. Only the first call counts.
  void ask_to_end();
  // SIGKILL to the child's group at once.
  void kill() const;

  // ask_to_end(), then reads and drops all output until the child is reaped,
  // as run_to_exit does. Returns at once when it is reaped already.
  boost::asio::awaitable<void> end_gently();

  bool reaped() const { return child_->reaped(); }
  // Reaped, or its exit status taken (see exit_status).
  bool ended() const { return child_->ended(); }

 private:
  ChildLifecycle(std::unique_ptr<ChildProcess> child, const boost::asio::any_io_executor& executor,
                 bool terminal);
  // The loop's objects are made when first needed: a quick child is read,
  // reaped and done without any, and making one looks up its service and
  // copies the executor.
  template <typename IoObject>
  IoObject& made(std::optional<IoObject>& object) {
    if (!object) object.emplace(executor_);
    return *object;
  }
  static bool is_open(const std::optional<boost::asio::posix::stream_descriptor>& descriptor) {
    return descriptor && descriptor->is_open();
  }
  // Registers `fd` with the loop as `descriptor`; fails, saying why
  // ("cannot watch PROGRAM's WHAT: REASON").
  std::optional<Failure> register_with_loop(boost::asio::posix::stream_descriptor& descriptor,
                                            UniqueFd fd, const char* what) const;
  // Registers `fd` with the loop as `descriptor` unless it is already.
  static boost::system::error_code register_lazily(
      boost::asio::posix::stream_descriptor& descriptor, UniqueFd& fd);
  // Lets an output pipe that has filled a read hold more (once per pipe).
  void grow(OutputPipe pipe);
  // Kills what is left of the group and reaps the child once it has ended.
  bool reap_if_ended();
  // Completes once the child is reaped; early only when cancelled.
  boost::asio::awaitable<void> wait_exit();
  // Awaits the reap and returns the exit status; throws
  // boost::system::system_error(operation_aborted) when cancelled first.
  boost::asio::awaitable<int> reaped_status();
  boost::asio::awaitable<void> wait_exit_then_grace();
  boost::asio::awaitable<void> drain(OutputPipe pipe, FairTurns& turns);

  std::unique_ptr<ChildProcess> child_;
  boost::asio::any_io_executor executor_;
  bool terminal_;
  bool asked_to_end_ = false;
  // Set once the child is reaped and the drain grace has passed: from then on
  // output pipes are read only for what they already hold.
  bool grace_over_ = false;
  // Whether each output pipe has grown to kLargeOutputPipeSize.
  bool out_grown_ = false;
  bool err_grown_ = false;
  // stdout and stderr on pipes; the master (both ways) on a terminal.
  std::optional<boost::asio::posix::stream_descriptor> out_;
  std::optional<boost::asio::posix::stream_descriptor> err_;
  std::optional<boost::asio::posix::stream_descriptor> in_;
  std::optional<boost::asio::posix::stream_descriptor> pidfd_registered_;
  // On pipes, the output pipes and the pidfd until the loop has to watch
  // them (see wait_readable).
  UniqueFd out_fd_;
  UniqueFd err_fd_;
  UniqueFd pidfd_;
  std::optional<boost::asio::steady_timer> kill_timer_;
};

}  // namespace nimbrel::process
