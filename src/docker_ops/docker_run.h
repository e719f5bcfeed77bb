#pragma once
// Running docker for one request, under the one-at-a-time rule, with both
// output streams read concurrently to their end and handed on as they
// arrive, without blocking the loop. POST /execute (whole or live) and POST
// /docker-login run docker through here; a terminal runs it on a pty of its
// own (pty_child.h) under the same child lifecycle.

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
// ended and fails: memory stays bounded whatever a command prints.
inline constexpr std::size_t kOutputLimit = 64 * 1024 * 1024;

enum class OutputStream { kStdout, kStderr };

// Where a run's output goes.
class OutputSink {
 public:
  // Receives each piece read from `stream`, in order. The stream is not read
  // again until this completes, so a slow sink slows docker down (its pipe
  // fills) instead of growing memory. Returning false ends the run: the
  // command's process group is killed. Long work on the piece (decoding)
  // gives the loop its turns through `turns`, which the run's reading shares.
  virtual boost::asio::awaitable<bool> output(OutputStream stream, std::string_view bytes,
                                              FairTurns& turns) = 0;
  // No more output will come on `stream`.
  virtual void end(OutputStream stream) = 0;

 protected:
  ~OutputSink() = default;
};

// Appends `bytes`, one read of docker's output, to `text` in slices, and gives
// the loop a turn between them whenever `turns` says one is due: text decodes
// at GB/s, but bytes that are not UTF-8 (an archive on stdout) a hundred times
// slower, and one read of them would hold the loop for milliseconds.
boost::asio::awaitable<void> append_output(OutputText& text, std::string_view bytes,
                                           FairTurns& turns);

// A docker child started for one request. It holds the run slot from start()
// until the child has been reaped.
class DockerRun {
 public:
  // Waits for `slot`, then starts `command` (docker_command). With `stdin_text`, stdin is a pipe that
  // receives exactly those bytes and is then closed (a child that exits
  // without reading them is no failure); without, it is /dev/null. Fails,
  // saying why, when docker cannot be started.
  static boost::asio::awaitable<Result<std::unique_ptr<DockerRun>>> start(
      RunSlot& slot, const process::Arguments& command, std::optional<std::string> stdin_text);

  // Feeds both output streams to `sink` until they end and waits for the
  // child's exit; returns its exit status (the exit code, or the negated
  // number of the ending signal). When docker has ended, what is left of its
  // process group is killed, so a helper that inherited the pipes cannot hold
  // the run open. If the caller is cancelled (its client went away), the
  // command is ended in the background (SIGTERM to its group, SIGKILL after a
  // grace period; its output is read and dropped until it is reaped, so it
  // can write while it stops; the slot stays taken until then) and
  // boost::system::system_error(operation_aborted) is thrown.
  // REQUIRES: called once.
  boost::asio::awaitable<int> finish(OutputSink& sink);

  DockerRun(std::unique_ptr<process::ChildLifecycle> child, RunSlot::Lease lease,
            std::optional<std::string> stdin_text);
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
  std::optional<std::string> stdin_text_;
};

struct RunResult {
  int exit_status = 0;  // exit code, or the negated number of the ending signal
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
// the run. Fails, saying why, when docker cannot be started or
// its output passes kOutputLimit (the command is then killed).
boost::asio::awaitable<Result<RunResult>> run_docker(RunSlot& slot,
                                                     const process::Arguments& command,
                                                     std::optional<std::string> stdin_text);

}  // namespace nimbrel::docker_ops
