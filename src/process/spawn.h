#pragma once
// The start of a child that every kind of child shares, one way chosen for
// good: on Linux the child is made with clone3(CLONE_VM | CLONE_VFORK |
// CLONE_PIDFD | CLONE_CLEAR_SIGHAND), or the plain clone without the last
// flag, on a small stack of its own: it runs in the parent's memory until it
// becomes the program, does only async-signal-safe calls, and the clone hands
// back a pidfd. Kernels that refuse both get posix_spawnp, and a pidfd opened
// afterwards.

#include <sys/types.h>

#include "process/unique_fd.h"
#include "util/result.h"

namespace nimbrel::process {

// What the child does between its start and the program, in this order:
// a process group of its own (or a new session), fd 0 opened from
// `stdin_path` or made from `stdin_fd`, fds 1 and 2 made from `stdout_fd`
// and `stderr_fd` (or from fd 0 when those are -1: a terminal), every other
// descriptor closed, every signal at its default and none blocked, then
// `argv[0]` looked up along the service's PATH as execvp does (a name with a
// slash is used as it is; a directory where the program is missing or may
// not be run is passed over; EACCES is reported when some directory held
// the name but none could run it, else the last directory's reason).
struct ChildPlan {
  char* const* argv = nullptr;  // NULL-ended, not empty (Arguments::exec_vector)
  char* const* envp = nullptr;  // NULL-ended
  const char* stdin_path = nullptr;
  int stdin_flags = 0;
  int stdin_fd = -1;  // used when stdin_path is null
  int stdout_fd = -1;
  int stderr_fd = -1;
  // setsid instead of a process group: the child leads a new session, and
  // the terminal it opens as fd 0 (without O_NOCTTY) becomes its
  // controlling terminal.
  bool new_session = false;
};

// A child just started and not reaped, with the pidfd that tells of its end.
struct Spawned {
  pid_t pid = -1;
  UniqueFd pidfd;
};

// Starts the child `plan` describes. Fails, saying why, when it cannot be
// started: "cannot start NAME: REASON" when the program cannot be found or
// run, "cannot start NAME: STEP: REASON" when a step before it failed (the
// child is then reaped), "cannot prepare the start of NAME: CALL: REASON"
// when posix_spawn's set-up failed, "pidfd_open: REASON" when the child's
// pidfd could not be had (the child is then killed and reaped). NAME is
// argv[0].
Result<Spawned> spawn_child(const ChildPlan& plan);

// Which way children are started. kAuto is clone3 (on x86-64), which also
// clears the service's signal handlers in the child; the plain clone for
// good once the kernel refuses that (ENOSYS, EINVAL, E2BIG, EPERM: an old
// kernel, or a container's seccomp filter); and posix_spawnp for good once
// the kernel refuses the clone too (ENOSYS, EINVAL). kClone starts with the
// plain clone, and kPosixSpawn always takes the last way (for tests and
// benchmarks of them). A way set afresh is tried afresh.
enum class SpawnMethod { kAuto, kClone, kPosixSpawn };
void set_spawn_method(SpawnMethod method);

}  // namespace nimbrel::process
