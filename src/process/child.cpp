#include "process/child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "util/posix_error.h"

extern char** environ;

namespace nimbrel::process {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

enum class ParentEnd { kRead, kWrite };

// A pipe whose `parent` end is non-blocking, as the loop uses it; the
// child's end stays blocking, as programs expect. Both are close-on-exec:
// the child gets its end as 0, 1 or 2 through dup2.
Result<Pipe> make_pipe(const char* what, ParentEnd parent) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Failure{posix_error(what, errno)};
  Pipe made{UniqueFd(fds[0]), UniqueFd(fds[1])};
  const int parent_fd = parent == ParentEnd::kRead ? fds[0] : fds[1];
  if (fcntl(parent_fd, F_SETFL, O_NONBLOCK) != 0) return Failure{posix_error(what, errno)};
  return made;
}

}  // namespace

Result<Child> Child::start(const Arguments& arguments, StdinMode stdin_mode) {
  auto out = make_pipe("pipe for stdout", ParentEnd::kRead);
  if (!out) return out.failure();
  auto err = make_pipe("pipe for stderr", ParentEnd::kRead);
  if (!err) return err.failure();
  std::optional<Pipe> in;
  if (stdin_mode == StdinMode::kPipe) {
    auto made = make_pipe("pipe for stdin", ParentEnd::kWrite);
    if (!made) return made.failure();
    in = std::move(*made);
  }

  std::vector<char*> args = arguments.exec_vector();
  ChildPlan plan;
  plan.argv = args.data();
  plan.envp = environ;
  if (in) {
    plan.stdin_fd = in->read.get();
  } else {
    plan.stdin_path = "/dev/null";
    plan.stdin_flags = O_RDONLY;
  }
  plan.stdout_fd = out->write.get();
  plan.stderr_fd = err->write.get();
  auto spawned = spawn_child(plan);
  if (!spawned) return spawned.failure();
  // The child's ends are its own now; with ours closed, its output ends
  // when it closes them.
  out->write.reset();
  err->write.reset();
  if (in) in->read.reset();
  // The kernel tends to wake this thread, once the child has become the
  // program, on the processor where the program is starting, ahead of it:
  // whatever the service did next would then delay the program by as much,
  // for every command. Yielding lets it run first; with a processor to
  // itself, this returns at once.
  sched_yield();

  Child child(std::move(*spawned), arguments.program());
  child.stdout_ = std::move(out->read);
  child.stderr_ = std::move(err->read);
  if (in) child.stdin_ = std::move(in->write);
  return child;
}

Child::Child(Spawned spawned, std::string program)
    : pid_(spawned.pid), program_(std::move(program)), pidfd_(std::move(spawned.pidfd)) {}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      program_(std::move(other.program_)),
      pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      stdin_(std::move(other.stdin_)),
      exit_status_(other.exit_status_),
      reaped_(other.reaped_) {
  other.pid_ = -1;
}

Child::~Child() {
  if (pid_ <= 0 || reaped_) return;
  signal_group(SIGKILL);
  // SIGKILL cannot be caught, so this wait is short.
  int status = 0;
  while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
  }
}

void Child::signal_group(int signal) const {
  if (pid_ <= 0 || reaped_) return;
  while (kill(-pid_, signal) == -1 && errno == EINTR) {
  }
}

std::optional<int> Child::try_reap() {
  if (reaped_) return exit_status_;
  if (!wait_for_end(WEXITED | WNOHANG)) return std::nullopt;
  reaped_ = true;
  return exit_status_;
}

std::optional<int> Child::ended_status() {
  if (!exit_status_) wait_for_end(WEXITED | WNOHANG | WNOWAIT);
  return exit_status_;
}

bool Child::wait_for_end(int options) {
  if (pid_ <= 0) return false;
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid_), &info, options);
  } while (rc == -1 && errno == EINTR);
  // A wake-up of the pidfd without an exit leaves si_pid at 0.
  if (rc == -1 || info.si_pid == 0) return false;
  exit_status_ = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
  return true;
}

}  // namespace nimbrel::process
