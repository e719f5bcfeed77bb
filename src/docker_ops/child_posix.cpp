#include "docker_ops/child_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "docker_ops/spawn_posix.h"
#include "util/posix_error.h"

extern char** environ;

namespace nimbrel::docker_ops {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe(const char* what) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Failure{posix_error(what, errno)};
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<Child> Child::start(const std::vector<std::string>& argv, StdinMode stdin_mode) {
  if (auto bad = unpassable_argument(argv)) return Failure{std::move(*bad), Errc::kBadInput};
  auto out = make_pipe("pipe for stdout");
  if (!out) return out.failure();
  auto err = make_pipe("pipe for stderr");
  if (!err) return err.failure();
  std::optional<Pipe> in;
  if (stdin_mode == StdinMode::kPipe) {
    auto made = make_pipe("pipe for stdin");
    if (!made) return made.failure();
    in = std::move(*made);
  }

  SpawnSetup setup;
  if (in) {
    setup.dup2(in->read.get(), 0);
  } else {
    setup.open(0, "/dev/null", O_RDONLY);
  }
  setup.dup2(out->write.get(), 1).dup2(err->write.get(), 2).close_from(3);
  setup.own_process_group().default_signals(0);
  if (setup.failure()) return *setup.failure();
  std::vector<char*> args = exec_arguments(argv);

  pid_t pid = -1;
  const int spawn_error =
      posix_spawnp(&pid, args[0], setup.actions(), setup.attributes(), args.data(), environ);
  if (spawn_error != 0) {
    return Failure{posix_error("cannot start " + argv[0], spawn_error)};
  }

  auto adopted = adopt(pid);
  if (!adopted) return adopted;
  Child& child = *adopted;
  child.stdout_ = std::move(out->read);
  child.stderr_ = std::move(err->read);
  if (in) child.stdin_ = std::move(in->write);
  return adopted;
}

Result<Child> Child::adopt(pid_t pid) {
  Child child;
  child.pid_ = pid;
  // The child is not reaped before we reap it, so its pid cannot be reused
  // between its start and pidfd_open.
  const long pidfd = syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) {
    const int error = errno;
    return Failure{posix_error("pidfd_open", error)};  // ~Child kills and reaps it
  }
  child.pidfd_ = UniqueFd(static_cast<int>(pidfd));
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::move(other.pidfd_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      stdin_(std::move(other.stdin_)),
      exit_status_(other.exit_status_) {
  other.pid_ = -1;
}

Child::~Child() {
  if (pid_ <= 0 || exit_status_) return;
  signal_group(SIGKILL);
  // SIGKILL cannot be caught, so this wait is short.
  int status = 0;
  while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
  }
}

void Child::signal_group(int signal) const {
  if (pid_ <= 0 || exit_status_) return;
  while (kill(-pid_, signal) == -1 && errno == EINTR) {
  }
}

std::optional<int> Child::try_reap() {
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  } while (rc == -1 && errno == EINTR);
  // A wake-up of the pidfd without an exit leaves si_pid at 0.
  if (rc == -1 || info.si_pid == 0) return std::nullopt;
  exit_status_ = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
  return exit_status_;
}

}  // namespace nimbrel::docker_ops
