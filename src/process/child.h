#pragma once
// A started child and everything it comes with: its pid, its process group,
// the parent's ends of its pipes and a pidfd to learn of its end without
// blocking. Linux only (clone with CLONE_PIDFD, pidfd_open).

#include <sys/types.h>

#include <optional>
#include <string>

#include "process/arguments.h"
#include "process/spawn.h"
#include "process/unique_fd.h"
#include "util/result.h"

namespace nimbrel::process {

// What the child lifecycle asks of a child once it is started: Child is the
// real one; a test may stand in for it.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // The program's name, for the texts of failures.
  virtual const std::string& program() const = 0;
  // Sends `signal` to every process of the child's group while the child is
  // not yet reaped, so the group id cannot have been reused. No-op afterwards.
  virtual void signal_group(int signal) const = 0;
  // Reaps the child if it has ended: its exit status (the exit code, or the
  // negated number of the signal that ended it). nullopt while it runs.
  // Never blocks.
  virtual std::optional<int> try_reap() = 0;
  // The exit status of a child that has ended, as try_reap gives it, but
  // leaving the child unreaped: its zombie keeps the group id, so what is
  // left of the group can still be signalled. nullopt while it runs. Never
  // blocks.
  virtual std::optional<int> ended_status() = 0;
  virtual bool reaped() const = 0;
  // Ended, reaped or not: its exit status is known.
  virtual bool ended() const = 0;
};

enum class StdinMode {
  kNull,  // /dev/null: a command that reads stdin gets end-of-file at once
  kPipe,  // a pipe whose write end the parent holds
};

// A started child. The destructor of a child that was never reaped kills its
// whole group with SIGKILL and reaps it, so no pid or zombie outlives it.
class Child final : public ChildProcess {
 public:
  // Starts `arguments.program()`, found on PATH, in the service's working
  // directory and environment, with no shell in between. The child leads a
  // process group of its own (a terminal's ctrl-c does not reach it, and its
  // helpers can be ended with it), has every signal at its default and none
  // blocked, and holds only descriptors 0-2: stdout and stderr are pipes to
  // the parent, stdin as `stdin_mode` says. The parent's pipe ends are
  // non-blocking and close-on-exec. Fails, saying why, when the program
  // cannot be found or started (see spawn_child).
  static Result<Child> start(const Arguments& arguments, StdinMode stdin_mode);

  // Takes charge of a child spawn_child has just started for `program`.
  // REQUIRES: the child leads its own process group or session.
  Child(Spawned spawned, std::string program);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child() override;

  pid_t pid() const { return pid_; }
  // The parent's pipe ends, and the pidfd, readable once the child has ended
  // (reaped or not); each may be taken once.
  UniqueFd take_pidfd() { return std::move(pidfd_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  UniqueFd take_stdin() { return std::move(stdin_); }

  const std::string& program() const override { return program_; }
  void signal_group(int signal) const override;
  std::optional<int> try_reap() override;
  std::optional<int> ended_status() override;
  bool reaped() const override { return reaped_; }
  bool ended() const override { return exit_status_.has_value(); }

 private:
  // waitid with `options`; records the exit status when the child has ended.
  bool wait_for_end(int options);
  pid_t pid_ = -1;
  std::string program_;
  UniqueFd pidfd_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  UniqueFd stdin_;
  std::optional<int> exit_status_;
  bool reaped_ = false;
};

}  // namespace nimbrel::process
