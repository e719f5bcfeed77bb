// The clones that spawn_child tries first: the child runs on the parent's
// memory and a stack of its own until it becomes the program.

#include "process/spawn_ways.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "util/posix_error.h"

namespace nimbrel::process {
namespace {

// The signals whose disposition is not the default when the first child
// starts: what the service set at start-up (SIGPIPE ignored, the handlers of
// SIGINT and SIGTERM) and whatever it inherited ignored (a shell may hand on
// SIGQUIT or SIGINT ignored). Read once, so a start does not ask the kernel
// about all 64 signals each time. The ignored ones are also kept apart: a
// clone that clears the handlers leaves those alone.
struct ChangedSignals {
  std::array<int, 64> numbers{};
  std::size_t count = 0;
  std::array<int, 64> ignored{};
  std::size_t ignored_count = 0;
};

const ChangedSignals& changed_signals() {
  static const ChangedSignals changed = [] {
    ChangedSignals found;
    for (int number = 1; number < NSIG && found.count < found.numbers.size(); ++number) {
      if (number == SIGKILL || number == SIGSTOP) continue;
      struct sigaction current {};
      // The C library's own signals (its thread cancellation) are refused.
      if (sigaction(number, nullptr, &current) != 0) continue;
      if (current.sa_handler == SIG_DFL) continue;
      found.numbers[found.count++] = number;
      if (current.sa_handler == SIG_IGN) found.ignored[found.ignored_count++] = number;
    }
    return found;
  }();
  return changed;
}

// What the parent hands the child, and the child's answer when a step
// fails: the memory is shared until the child becomes the program.
struct CloneShared {
  const ChildPlan* plan;
  const char* path;  // the service's PATH, or null
  const ChangedSignals* signals;
  // The clone has put every handled signal back to its default already
  // (CLONE_CLEAR_SIGHAND): only the ignored ones are left to reset.
  bool handlers_cleared = false;
  const char* failed_step = nullptr;
  int error = 0;
};

// The child's code runs on the parent's memory and its own small stack, so
// it is kept out of the address sanitizer's bookkeeping, which it would
// change behind the parent's back.
#define NIMBREL_CHILD_CODE __attribute__((no_sanitize_address))

[[noreturn]] NIMBREL_CHILD_CODE void fail_step(CloneShared& shared, const char* step) {
  shared.error = errno;
  shared.failed_step = step;
  _exit(127);
}

// Makes `from` the descriptor `to`, open across exec.
NIMBREL_CHILD_CODE bool place(int from, int to) {
  if (from != to) return dup2(from, to) == to;
  // dup2 of a descriptor onto itself keeps its close-on-exec flag.
  return fcntl(to, F_SETFD, 0) == 0;
}

NIMBREL_CHILD_CODE bool close_from_three() {
  if (close_range(3, ~0U, 0) == 0) return true;
  if (errno != ENOSYS) return false;
  // Kernels before 5.9: every descriptor the limit allows.
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  for (rlim_t fd = 3; fd < limit.rlim_cur && fd <= INT_MAX; ++fd) close(static_cast<int>(fd));
  return true;
}

// execvp's search without its allocation: each directory of PATH in turn
// (an empty one is the working directory, no PATH is "/bin:/usr/bin"); a
// directory where the program is missing or may not be run is passed over.
// Returns only when nothing could be run, errno saying why: EACCES when some
// directory held it but it may not be run, else the last directory's reason.
NIMBREL_CHILD_CODE void exec_along_path(const char* file, char* const* argv, char* const* envp,
                                        const char* path) {
  if (*file == '\0') {
    errno = ENOENT;
    return;
  }
  if (std::strchr(file, '/') != nullptr) {
    execve(file, argv, envp);
    return;
  }
  if (path == nullptr) path = "/bin:/usr/bin";
  const std::size_t file_size = std::strlen(file) + 1;
  char candidate[PATH_MAX];
  bool denied = false;
  int last_error = ENOENT;
  for (const char* dir = path;;) {
    const char* end = strchrnul(dir, ':');
    const auto dir_size = static_cast<std::size_t>(end - dir);
    if (dir_size + 1 + file_size > sizeof candidate) {
      last_error = ENAMETOOLONG;
    } else {
      char* at = candidate;
      if (dir_size > 0) {
        std::memcpy(at, dir, dir_size);
        at += dir_size;
        *at++ = '/';
      }
      std::memcpy(at, file, file_size);
      execve(candidate, argv, envp);
      last_error = errno;
      switch (errno) {
        case EACCES:
          denied = true;
          break;
        case ENOENT:
        case ENOTDIR:
        case ESTALE:
        case ENODEV:
        case ETIMEDOUT:
          break;
        default:
          return;  // found, but it cannot be run: say why
      }
    }
    if (*end == '\0') break;
    dir = end + 1;
  }
  errno = denied ? EACCES : last_error;
}

NIMBREL_CHILD_CODE int child_main(void* argument) {
  CloneShared& shared = *static_cast<CloneShared*>(argument);
  const ChildPlan& plan = *shared.plan;
  if (plan.new_session) {
    if (setsid() < 0) fail_step(shared, "setsid");
  } else if (setpgid(0, 0) != 0) {
    fail_step(shared, "setpgid");
  }
  if (plan.stdin_path != nullptr) {
    const int fd = open(plan.stdin_path, plan.stdin_flags);
    if (fd < 0) fail_step(shared, "open");
    if (!place(fd, 0)) fail_step(shared, "dup2");
  } else if (!place(plan.stdin_fd, 0)) {
    fail_step(shared, "dup2");
  }
  if (!place(plan.stdout_fd >= 0 ? plan.stdout_fd : 0, 1)) fail_step(shared, "dup2");
  if (!place(plan.stderr_fd >= 0 ? plan.stderr_fd : 0, 2)) fail_step(shared, "dup2");
  if (!close_from_three()) fail_step(shared, "close_range");
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  const ChangedSignals& signals = *shared.signals;
  const int* to_reset = shared.handlers_cleared ? signals.ignored.data() : signals.numbers.data();
  const std::size_t reset_count = shared.handlers_cleared ? signals.ignored_count : signals.count;
  for (std::size_t i = 0; i < reset_count; ++i) {
    if (sigaction(to_reset[i], &by_default, nullptr) != 0) fail_step(shared, "sigaction");
  }
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail_step(shared, "sigprocmask");
  exec_along_path(plan.argv[0], plan.argv, plan.envp, shared.path);
  fail_step(shared, nullptr);  // the program itself could not be run
}

// The child's stack: it is used only until the child becomes the program,
// and the parent's thread waits meanwhile (CLONE_VFORK), so one serves every
// start; the lock keeps starts from two threads apart.
constexpr std::size_t kChildStack = 64 * 1024;
alignas(64) char g_child_stack[kChildStack];
std::mutex g_child_stack_lock;

std::string program_name(const ChildPlan& plan) { return plan.argv[0]; }

#if defined(__x86_64__)
// The first version of the kernel's struct clone_args.
struct CloneArgs {
  std::uint64_t flags;
  std::uint64_t pidfd;  // where the kernel writes the pidfd
  std::uint64_t child_tid;
  std::uint64_t parent_tid;
  std::uint64_t exit_signal;
  std::uint64_t stack;  // the lowest address; the kernel adds the size
  std::uint64_t stack_size;
  std::uint64_t tls;
};
constexpr std::uint64_t kCloneClearSighand = 0x100000000ULL;
static_assert(SYS_clone3 == 435 && SYS_exit == 60, "the numbers written out below");

// clone3 with a function for the child, which the C library does not offer:
// the child starts at the instruction after the system call, on its own
// stack, so it must not return into its caller's frame. It clears the frame
// pointer, calls child(argument) and exits with its value (child_main never
// returns: it becomes the program or _exits). The parent gets what the
// system call returns: the pid, or -errno.
extern "C" __attribute__((naked, noinline)) long nimbrel_clone3(CloneArgs* /* args */,
                                                               std::size_t /* size */,
                                                               int (* /* child */)(void*),
                                                               void* /* argument */) {
  asm volatile(
      "movq %rdx, %r8\n\t"  // the system call keeps r8 and r9, not rdx and rcx
      "movq %rcx, %r9\n\t"
      "movl $435, %eax\n\t"
      "syscall\n\t"
      "testq %rax, %rax\n\t"
      "jz 1f\n\t"
      "ret\n"
      "1:\n\t"
      "xorl %ebp, %ebp\n\t"
      "movq %r9, %rdi\n\t"
      "callq *%r8\n\t"
      "movl %eax, %edi\n\t"
      "movl $60, %eax\n\t"
      "syscall\n\t"
      "hlt\n\t");
}

// Whether clone3 failed because this kernel (or a filter in front of it)
// does not offer it as asked, rather than for want of resources.
bool clone3_refused(int error) {
  return error == ENOSYS || error == EINVAL || error == E2BIG || error == EPERM;
}
#endif

// What the parent makes of a clone that returned `pid` (or failed with
// `clone_error`): the child has become the program, or said why not and
// ended.
Result<Spawned> cloned(const ChildPlan& plan, const CloneShared& shared, pid_t pid, int pidfd,
                       int clone_error, const char* call) {
  if (pid < 0) {
    return Failure{posix_error("cannot start " + program_name(plan) + ": " + call, clone_error)};
  }
  if (shared.error != 0 || shared.failed_step != nullptr) {
    // The child has already ended: it exits right after saying why.
    if (pidfd >= 0) close(pidfd);
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    std::string what = "cannot start " + program_name(plan);
    if (shared.failed_step != nullptr) what += std::string(": ") + shared.failed_step;
    return Failure{posix_error(what, shared.error)};
  }
  return Spawned{pid, UniqueFd(pidfd)};
}

}  // namespace

std::optional<Result<Spawned>> spawn_by_clone3(const ChildPlan& plan) {
#if defined(__x86_64__)
  CloneShared shared{&plan, std::getenv("PATH"), &changed_signals()};
  // The kernel puts every handled signal back to its default in the child,
  // so no handler of the service can run there, and nothing needs blocking
  // around the clone.
  shared.handlers_cleared = true;
  int pidfd = -1;
  long started = 0;
  {
    std::lock_guard<std::mutex> stack_turn(g_child_stack_lock);
    CloneArgs args{};
    args.flags = CLONE_VM | CLONE_VFORK | CLONE_PIDFD | kCloneClearSighand;
    args.pidfd = reinterpret_cast<std::uintptr_t>(&pidfd);
    args.exit_signal = SIGCHLD;
    args.stack = reinterpret_cast<std::uintptr_t>(g_child_stack);
    args.stack_size = kChildStack;
    started = nimbrel_clone3(&args, sizeof args, child_main, &shared);
  }
  if (started < 0 && clone3_refused(static_cast<int>(-started))) return std::nullopt;
  return cloned(plan, shared, started >= 0 ? static_cast<pid_t>(started) : -1, pidfd,
                started >= 0 ? 0 : static_cast<int>(-started), "clone3");
#else
  (void)plan;
  return std::nullopt;
#endif
}

std::optional<Result<Spawned>> spawn_by_clone(const ChildPlan& plan) {
  CloneShared shared{&plan, std::getenv("PATH"), &changed_signals()};
  int pidfd = -1;
  pid_t pid = -1;
  int clone_error = 0;
  {
    std::lock_guard<std::mutex> stack_turn(g_child_stack_lock);
    // No handler of the service may run in the child before it has put
    // every signal back to its default: all are blocked across the clone,
    // and the child unblocks them itself.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pid = clone(child_main, g_child_stack + kChildStack,
                CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &shared, &pidfd);
    clone_error = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  if (pid < 0 && (clone_error == ENOSYS || clone_error == EINVAL)) return std::nullopt;
  return cloned(plan, shared, pid, pidfd, clone_error, "clone");
}

}  // namespace nimbrel::process
