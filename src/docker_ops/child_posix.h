#pragma once
// Starting the docker child and owning everything it comes with: its pid, its
// process group, the parent's ends of its pipes and a pidfd to learn of its
// end without blocking. Linux only (clone with CLONE_PIDFD, pidfd_open).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace nimbrel::docker_ops {

// A file descriptor with one owner; closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

enum class StdinMode {
  kNull,  // /dev/null: a command that reads stdin gets end-of-file at once
  kPipe,  // a pipe whose write end the parent holds
};

// A started child. The destructor of a child that was never reaped kills its
// whole group with SIGKILL and reaps it, so no pid or zombie outlives it.
class Child {
 public:
  // Starts `argv[0]`, found on PATH, with `argv`, in the service's working
  // directory and environment, with no shell in between. The child leads a
  // process group of its own (a terminal's ctrl-c does not reach it, and its
  // helpers can be ended with it), has every signal at its default and none
  // blocked, and holds only descriptors 0-2: stdout and stderr are pipes to
  // the parent, stdin as `stdin_mode` says. The parent's pipe ends are
  // non-blocking and close-on-exec. Fails, saying why, when an argument
  // holds a NUL byte or the program cannot be found or started.
  // REQUIRES: !argv.empty().
  static Result<Child> start(const std::vector<std::string>& argv, StdinMode stdin_mode);

  // Takes charge of `pid`, a child this process has just started in a way of
  // its own (on a terminal) and not reaped: opens its pidfd. Fails, saying
  // why, after killing and reaping it. REQUIRES: the child leads its own
  // process group.
  static Result<Child> adopt(pid_t pid);
  // The same for a child whose start already gave its pidfd (a clone with
  // CLONE_PIDFD); without one (`pidfd` not valid) it is opened as above.
  static Result<Child> adopt(pid_t pid, UniqueFd pidfd);

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // The parent's pipe ends, and the pidfd, readable once the child has ended
  // (reaped or not); each may be taken once.
  UniqueFd take_pidfd() { return std::move(pidfd_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  UniqueFd take_stdin() { return std::move(stdin_); }

  // Sends `signal` to every process of the child's group while the child is
  // not yet reaped, so the group id cannot have been reused. No-op afterwards.
  void signal_group(int signal) const;

  // Reaps the child if it has ended: its exit status (the exit code, or the
  // negated number of the signal that ended it). nullopt while it runs.
  // Never blocks.
  std::optional<int> try_reap();
  // The exit status of a child that has ended, as try_reap gives it, but
  // leaving the child unreaped: its zombie keeps the group id, so what is
  // left of the group can still be signalled. nullopt while it runs. Never
  // blocks.
  std::optional<int> ended_status();
  bool reaped() const { return reaped_; }
  // Ended, reaped or not: its exit status is known.
  bool ended() const { return exit_status_.has_value(); }

 private:
  Child() = default;
  // waitid with `options`; records the exit status when the child has ended.
  bool wait_for_end(int options);
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  UniqueFd stdin_;
  std::optional<int> exit_status_;
  bool reaped_ = false;
};

}  // namespace nimbrel::docker_ops
