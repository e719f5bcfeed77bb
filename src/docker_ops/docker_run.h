#pragma once
// Running docker for one request, under the one-at-a-time rule, with both
// output streams read concurrently to their end and handed on as they
// arrive, without blocking the loop. POST /execute (whole or live) and POST
// /docker-login run docker through here; a terminal runs it on a pty of its
// own (process/pty_child.h) under the same child lifecycle.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker_ops/output_text.h"
#include "docker_ops/run_slot.h"
#include "process/arguments.h"
#include "process/child_lifecycle.h"
#include "util/fair_turns.h"
#include "util/result.h"

namespace nimbrel::docker_ops {

// Collected output of one run, stdout and stderr together. Past it the run is
// ended: memory stays bounded whatever a command prints.
inline constexpr std::size_t kOutputLimit = 64 * 1024 * 1024;

// How a run is made.
struct RunOptions {
  // Bytes docker gets on stdin, which is then closed (a child that exits
  // without reading them is no failure); without, stdin is /dev/null.
  std::optional<std::string> stdin_text;
  // Output run_docker collects, stdout and stderr together, before it ends
  // the run. A live reply collects nothing and has no limit.
  std::size_t output_limit = kOutputLimit;
};

// Why a run ended.
enum class RunEndedBy {
  kItself,             // docker exited (also when a shutdown asked it to)
  kOutputPassedLimit,  // the service ended it: its collected output passed the limit
};

// How a run ended: docker's exit status, and whether the service ended it.
struct RunEnd {
  int exit_status = 0;  // exit code, or the negated number of the ending signal
  RunEndedBy ended_by = RunEndedBy::kItself;
};

// What a reply says of a run ended for passing `limit`.
std::string output_limit_text(std::size_t limit);

enum class OutputStream { kStdout, kStderr };

// Where a run's output goes.
class OutputSink {
 public:
  // Receives each piece read from `stream`, in order. The stream is not read
  // again until this completes, so a slow sink slows docker down (its pipe
  // fills) instead of growing memory. Returning a reason ends the run for it:
  // the command's process group is killed. Long work on the piece (decoding)
  // gives the loop its turns through `turns`, which the run's reading shares.
  virtual boost::asio::awaitable<std::optional<RunEndedBy>> output(OutputStream stream,
                                                                   std::string_view bytes,
                                                                   FairTurns& turns) = 0;
  // No more output will come on `stream`.
  virtual void end(OutputStream stream) = 0;

 protected:
  ~OutputSink() = default;
};

// Appends `bytes`, one read of docker's output, to `text` in slices, and gives
// the loop a turn between them whenever `turns` says one is due: text decodes
// at GB/s, but bytes that are not UTF-8 (an archive on stdout) six to eight
// times slower, and one read of them would hold the loop for a third of a
// millisecond where the CPU has no AVX2.
boost::asio::awaitable<void> append_output(OutputText& text, std::string_view bytes,
                                           FairTurns& turns);

// A docker child started for one request. It holds the run slot from start()
// until the child has been reaped.
class DockerRun {
 public:
  // Waits for `slot`, then starts `command` (see docker_command) with stdin
  // as `options` says. Fails, saying why, when docker cannot be started.
  static boost::asio::awaitable<Result<std::unique_ptr<DockerRun>>> start(
      RunSlot& slot, const process::Arguments& command, RunOptions options);

  // Feeds both output streams to `sink` until they end and waits for the
  // child's exit; returns its exit status and, when the sink ended the run,
  // why. When docker has ended, what is left of its
  // process group is killed, so a helper that inherited the pipes cannot hold
  // the run open. If the caller is cancelled (its client went away), the
  // command is ended in the background (SIGTERM to its group, SIGKILL after a
  // grace period; its output is read and dropped until it is reaped, so it
  // can write while it stops; the slot stays taken until then) and
  // boost::system::system_error(operation_aborted) is thrown.
  // REQUIRES: called once.
  boost::asio::awaitable<RunEnd> finish(OutputSink& sink);

  DockerRun(std::unique_ptr<process::ChildLifecycle> child, RunSlot::Lease lease,
            RunOptions options);
  DockerRun(const DockerRun&) = delete;
  DockerRun& operator=(const DockerRun&) = delete;
  // The child goes first: the slot is free only once what is left of the
  // child's group is killed and the child is reaped.
  ~DockerRun() { child_.reset(); }

 private:
  // Passes the child and the slot to a coroutine of its own that ends the
  // command gently (see finish()).
  void hand_over() noexcept;

  std::unique_ptr<process::ChildLifecycle> child_;
  RunSlot::Lease lease_;
  RunOptions options_;
};

struct RunResult {
  RunEnd end;
  OutputText stdout_text;
  OutputText stderr_text;
  // The run itself, its child ended: releasing it kills what is left of the
  // child's group and reaps the child (where that is not done yet), closes
  // its pipes and frees the slot. A reply keeps it until it has been offered
  // to its client, so none of that delays the answer.
  std::shared_ptr<DockerRun> ended_run;
};

// Starts docker as DockerRun::start does and collects both streams in full,
// decoded as they arrive; the slot stays taken until the result lets go of
// the run. A run whose output passes options.output_limit is ended (its group
// killed) and ends by kOutputPassedLimit, with what was collected until then. Fails,
// saying why, when docker cannot be started.
boost::asio::awaitable<Result<RunResult>> run_docker(RunSlot& slot,
                                                     const process::Arguments& command,
                                                     RunOptions options);

}  // namespace nimbrel::docker_ops
