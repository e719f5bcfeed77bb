#include "docker_ops/child_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

// posix_spawn's attribute and file-action objects, destroyed on every path.
// Their set-up calls return an error number (errno is left alone); the first
// that fails stops the set-up, and the child is not started.
class SpawnSetup {
 public:
  SpawnSetup() = default;
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ready_) posix_spawnattr_destroy(&attr_);
  }

  // stdin from `in` (its read end) or /dev/null, stdout and stderr to the
  // write ends of `out` and `err`, nothing else open; a process group of its
  // own, no signal blocked and every one at its default. Fails naming the
  // call that failed.
  Result<bool> prepare(const std::optional<Pipe>& in, const Pipe& out, const Pipe& err) {
    if (!call("posix_spawn_file_actions_init", posix_spawn_file_actions_init(&actions_))) {
      return failure();
    }
    actions_ready_ = true;
    if (!call("posix_spawnattr_init", posix_spawnattr_init(&attr_))) return failure();
    attr_ready_ = true;

    const bool stdin_set =
        in ? call("posix_spawn_file_actions_adddup2",
                  posix_spawn_file_actions_adddup2(&actions_, in->read.get(), 0))
           : call("posix_spawn_file_actions_addopen",
                  posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0));
    // O_CLOEXEC covers our own descriptors, but not ones a library opened
    // without it: close everything above 2 so no socket reaches docker.
    const bool files_set =
        stdin_set &&
        call("posix_spawn_file_actions_adddup2",
             posix_spawn_file_actions_adddup2(&actions_, out.write.get(), 1)) &&
        call("posix_spawn_file_actions_adddup2",
             posix_spawn_file_actions_adddup2(&actions_, err.write.get(), 2)) &&
        call("posix_spawn_file_actions_addclosefrom_np",
             posix_spawn_file_actions_addclosefrom_np(&actions_, 3));
    if (!files_set) return failure();

    sigset_t no_signals;
    sigemptyset(&no_signals);
    // SIGPIPE is ignored in the service; docker must see its default again.
    sigset_t all_signals;
    sigfillset(&all_signals);
    const bool attributes_set =
        call("posix_spawnattr_setsigmask", posix_spawnattr_setsigmask(&attr_, &no_signals)) &&
        call("posix_spawnattr_setsigdefault",
             posix_spawnattr_setsigdefault(&attr_, &all_signals)) &&
        call("posix_spawnattr_setpgroup", posix_spawnattr_setpgroup(&attr_, 0)) &&
        call("posix_spawnattr_setflags",
             posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETSIGDEF));
    if (!attributes_set) return failure();
    return true;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attr_; }

 private:
  bool call(const char* name, int error) {
    if (error != 0) {
      failed_call_ = name;
      error_ = error;
    }
    return error == 0;
  }
  Failure failure() const {
    return Failure{posix_error(std::string("cannot prepare the start of docker: ") + failed_call_,
                               error_)};
  }

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ready_ = false;
  bool actions_ready_ = false;
  const char* failed_call_ = "";
  int error_ = 0;
};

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
  // A program argument ends at its first NUL; passing it on would silently
  // run a different command than the one asked for.
  for (const auto& arg : argv) {
    if (arg.find('\0') != std::string::npos) {
      return Failure{"an argument contains a NUL character, which no program argument can hold"};
    }
  }
  auto out = make_pipe("pipe for stdout");
  if (!out) return Failure{out.error()};
  auto err = make_pipe("pipe for stderr");
  if (!err) return Failure{err.error()};
  std::optional<Pipe> in;
  if (stdin_mode == StdinMode::kPipe) {
    auto made = make_pipe("pipe for stdin");
    if (!made) return Failure{made.error()};
    in = std::move(*made);
  }

  SpawnSetup setup;
  if (auto prepared = setup.prepare(in, *out, *err); !prepared) return Failure{prepared.error()};

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  const int spawn_error =
      posix_spawnp(&pid, args[0], setup.actions(), setup.attributes(), args.data(), environ);
  if (spawn_error != 0) {
    return Failure{posix_error("cannot start " + argv[0], spawn_error)};
  }

  Child child;
  child.pid_ = pid;
  // The child is not reaped before we reap it, so its pid cannot be reused
  // between posix_spawnp and pidfd_open.
  const long pidfd = syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) {
    const int error = errno;
    return Failure{posix_error("pidfd_open", error)};  // ~Child kills and reaps it
  }
  child.pidfd_ = UniqueFd(static_cast<int>(pidfd));
  child.stdout_ = std::move(out->read);
  child.stderr_ = std::move(err->read);
  if (in) child.stdin_ = std::move(in->write);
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
