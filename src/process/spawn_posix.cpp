// posix_spawnp, the way every POSIX system offers, which spawn_child takes
// where the kernel refuses the clones.

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "process/spawn_ways.h"
#include "util/posix_error.h"

namespace nimbrel::process {
namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
// Their set-up calls return an error number (errno is left alone); the first
// that fails stops the set-up: every later step does nothing, and failure()
// names the call. A child is started only from a set-up without failure.
class SpawnSetup {
 public:
  // `program` names what is started in the failure's text.
  explicit SpawnSetup(const char* program);
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  SpawnSetup& open(int fd, const char* path, int flags);
  SpawnSetup& dup2(int from, int to);
  // O_CLOEXEC covers the service's own descriptors, but not ones a library
  // opened without it: closing everything from `lowest` up means no socket
  // reaches the child.
  SpawnSetup& close_from(int lowest);
  SpawnSetup& own_process_group();
  // Sets `flags` (with the process group's flag if asked for) plus an empty
  // signal mask and every signal at its default: the service ignores
  // SIGPIPE, and the child must see its default again.
  SpawnSetup& default_signals(short flags);

  // Set when a set-up call failed: "cannot prepare the start of PROGRAM:
  // CALL: REASON".
  const std::optional<Failure>& failure() const { return failure_; }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attr_; }

 private:
  // Records a failed call; true when the set-up may go on.
  bool check(const char* name, int error);

  const char* program_;
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ready_ = false;
  bool actions_ready_ = false;
  short group_flag_ = 0;
  std::optional<Failure> failure_;
};

SpawnSetup::SpawnSetup(const char* program) : program_(program) {
  actions_ready_ =
      check("posix_spawn_file_actions_init", posix_spawn_file_actions_init(&actions_));
  attr_ready_ = actions_ready_ && check("posix_spawnattr_init", posix_spawnattr_init(&attr_));
}

SpawnSetup::~SpawnSetup() {
  if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
  if (attr_ready_) posix_spawnattr_destroy(&attr_);
}

bool SpawnSetup::check(const char* name, int error) {
  if (error != 0 && !failure_) {
    failure_ = Failure{posix_error(
        std::string("cannot prepare the start of ") + program_ + ": " + name, error)};
  }
  return !failure_;
}

SpawnSetup& SpawnSetup::open(int fd, const char* path, int flags) {
  if (!failure_) {
    check("posix_spawn_file_actions_addopen",
          posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0));
  }
  return *this;
}

SpawnSetup& SpawnSetup::dup2(int from, int to) {
  if (!failure_) {
    check("posix_spawn_file_actions_adddup2", posix_spawn_file_actions_adddup2(&actions_, from, to));
  }
  return *this;
}

SpawnSetup& SpawnSetup::close_from(int lowest) {
  if (!failure_) {
    check("posix_spawn_file_actions_addclosefrom_np",
          posix_spawn_file_actions_addclosefrom_np(&actions_, lowest));
  }
  return *this;
}

SpawnSetup& SpawnSetup::own_process_group() {
  if (!failure_ && check("posix_spawnattr_setpgroup", posix_spawnattr_setpgroup(&attr_, 0))) {
    group_flag_ = POSIX_SPAWN_SETPGROUP;
  }
  return *this;
}

SpawnSetup& SpawnSetup::default_signals(short flags) {
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t all_signals;
  sigfillset(&all_signals);
  if (!failure_ &&
      check("posix_spawnattr_setsigmask", posix_spawnattr_setsigmask(&attr_, &no_signals)) &&
      check("posix_spawnattr_setsigdefault", posix_spawnattr_setsigdefault(&attr_, &all_signals))) {
    check("posix_spawnattr_setflags",
          posix_spawnattr_setflags(&attr_, static_cast<short>(flags | group_flag_ |
                                                              POSIX_SPAWN_SETSIGMASK |
                                                              POSIX_SPAWN_SETSIGDEF)));
  }
  return *this;
}

}  // namespace

Result<Spawned> spawn_by_posix_spawn(const ChildPlan& plan) {
  const char* program = plan.argv[0];
  pid_t pid = -1;
  {
    SpawnSetup setup(program);
    if (plan.stdin_path != nullptr) {
      setup.open(0, plan.stdin_path, plan.stdin_flags);
    } else {
      setup.dup2(plan.stdin_fd, 0);
    }
    setup.dup2(plan.stdout_fd >= 0 ? plan.stdout_fd : 0, 1)
        .dup2(plan.stderr_fd >= 0 ? plan.stderr_fd : 0, 2)
        .close_from(3);
    if (plan.new_session) {
      setup.default_signals(POSIX_SPAWN_SETSID);
    } else {
      setup.own_process_group().default_signals(0);
    }
    if (setup.failure()) return *setup.failure();
    const int spawn_error =
        posix_spawnp(&pid, program, setup.actions(), setup.attributes(), plan.argv, plan.envp);
    if (spawn_error != 0) {
      return Failure{posix_error(std::string("cannot start ") + program, spawn_error)};
    }
  }
  // The child is not reaped before we reap it, so its pid cannot be reused
  // between its start and pidfd_open.
  const long opened = syscall(SYS_pidfd_open, pid, 0);
  if (opened < 0) {
    const int error = errno;
    // It leads its own group (or session), so the group goes with it.
    while (kill(-pid, SIGKILL) == -1 && errno == EINTR) {
    }
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    return Failure{posix_error("pidfd_open", error)};
  }
  return Spawned{pid, UniqueFd(static_cast<int>(opened))};
}

}  // namespace nimbrel::process
