#pragma once
// The start of a child that every kind of child shares. The child is made
// with clone3(CLONE_VM | CLONE_VFORK | CLONE_PIDFD | CLONE_CLEAR_SIGHAND), or
// the plain clone without the last flag, on a small stack of its own: it
// runs in the parent's memory until it becomes the program, does only
// async-signal-safe calls, and the clone hands back a pidfd. Kernels without
// either clone get posix_spawnp (and a pidfd opened afterwards).

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace nimbrel::docker_ops {

inline constexpr std::string_view kNulArgument =
    "an argument contains a NUL character, which no program argument can hold";

// Why `argv` cannot be passed to a program, or nullopt when it can: a program
// argument ends at its first NUL, so passing one on would silently run a
// different command than the one asked for.
std::optional<std::string> unpassable_argument(const std::vector<std::string>& argv);

// `argv` as the NULL-ended vector execve takes; it points into `argv`.
std::vector<char*> exec_arguments(const std::vector<std::string>& argv);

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
  char* const* argv = nullptr;  // NULL-ended, not empty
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

struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;  // -1 when the start made none (posix_spawnp, an old kernel)
};

// Starts the child `plan` describes. Fails, saying why, when it cannot be
// started: "cannot start NAME: REASON" when the program cannot be found or
// run, "cannot start NAME: STEP: REASON" when a step before it failed (the
// child is then reaped), "cannot prepare the start of docker: CALL: REASON"
// when posix_spawn's set-up failed.
Result<Spawned> spawn_child(const ChildPlan& plan);

// Which way children are started. kAuto is clone3 (on x86-64), which also
// clears the service's signal handlers in the child; the plain clone for
// good once the kernel refuses that (ENOSYS, EINVAL, E2BIG, EPERM: an old
// kernel, or a container's seccomp filter); and posix_spawnp for good once
// the kernel refuses the clone too (ENOSYS, EINVAL). kClone starts with the
// plain clone, and kPosixSpawn always takes the last way (for tests of them).
enum class SpawnMethod { kAuto, kClone, kPosixSpawn };
void set_spawn_method(SpawnMethod method);

// posix_spawn's attribute and file-action objects, destroyed on every path.
// Their set-up calls return an error number (errno is left alone); the first
// that fails stops the set-up: every later step does nothing, and failure()
// names the call. A child is started only from a set-up without failure.
class SpawnSetup {
 public:
  SpawnSetup();
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  SpawnSetup& open(int fd, const char* path, int flags);
  SpawnSetup& dup2(int from, int to);
  // O_CLOEXEC covers the service's own descriptors, but not ones a library
  // opened without it: closing everything from `lowest` up means no socket
  // reaches docker.
  SpawnSetup& close_from(int lowest);
  SpawnSetup& own_process_group();
  // Sets `flags` (with the process group's flag if asked for) plus an empty
  // signal mask and every signal at its default: the service ignores
  // SIGPIPE, and docker must see its default again.
  SpawnSetup& default_signals(short flags);

  // Set when a set-up call failed: "cannot prepare the start of docker:
  // CALL: REASON".
  const std::optional<Failure>& failure() const { return failure_; }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attr_; }

 private:
  // Records a failed call; true when the set-up may go on.
  bool check(const char* name, int error);

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ready_ = false;
  bool actions_ready_ = false;
  short group_flag_ = 0;
  std::optional<Failure> failure_;
};

}  // namespace nimbrel::docker_ops
