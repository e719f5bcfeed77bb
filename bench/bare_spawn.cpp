#include "bare_spawn.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

extern char** environ;

namespace nimbrel::bench {
namespace {

[[noreturn]] void fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

struct Pipes {
  int out[2];
  int err[2];
};

Pipes make_pipes() {
  Pipes pipes;
  if (pipe2(pipes.out, O_CLOEXEC) != 0) fail("pipe2", errno);
  if (pipe2(pipes.err, O_CLOEXEC) != 0) fail("pipe2", errno);
  return pipes;
}

std::vector<char*> arguments(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  return args;
}

// posix_spawnp of `argv` with stdin from /dev/null and the given stdout and
// stderr; closes the child's ends.
pid_t spawn(const std::vector<std::string>& argv, int stdin_fd, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<char*> args = arguments(argv);
  pid_t pid = -1;
  const int spawn_error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) fail("posix_spawnp " + argv[0], spawn_error);
  return pid;
}

int wait_status(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Reads both pipes to their end, each into its sink (nullptr: dropped into a
// scratch buffer).
void collect(int out_fd, int err_fd, std::string* out_sink, std::string* err_sink) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {out_sink, err_sink};
  int open_count = 2;
  char chunk[64 * 1024];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll", errno);
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        if (sinks[i] != nullptr) sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

struct CloneArgs {
  char* const* argv;
  const char* path;
  int out_fd;
  int err_fd;
};

char g_clone_stack[64 * 1024] __attribute__((aligned(64)));

int clone_child(void* raw) {
  const auto& args = *static_cast<CloneArgs*>(raw);
  const int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(args.out_fd, 1) < 0 || dup2(args.err_fd, 2) < 0) {
    _exit(127);
  }
  const std::size_t name_size = std::strlen(args.argv[0]) + 1;
  char candidate[PATH_MAX];
  for (const char* dir = args.path;;) {
    const char* end = strchrnul(dir, ':');
    const auto dir_size = static_cast<std::size_t>(end - dir);
    if (dir_size + 1 + name_size <= sizeof candidate) {
      std::memcpy(candidate, dir, dir_size);
      candidate[dir_size] = '/';
      std::memcpy(candidate + dir_size + 1, args.argv[0], name_size);
      execve(candidate, args.argv, environ);
    }
    if (*end == '\0') break;
    dir = end + 1;
  }
  _exit(127);
}

}  // namespace

BareRun bare_run(const std::vector<std::string>& argv) {
  Pipes pipes = make_pipes();
  pid_t pid;
  try {
    pid = spawn(argv, -1, pipes.out[1], pipes.err[1]);
  } catch (...) {
    for (const int fd : {pipes.out[0], pipes.out[1], pipes.err[0], pipes.err[1]}) ::close(fd);
    throw;
  }
  ::close(pipes.out[1]);
  ::close(pipes.err[1]);
  BareRun run;
  collect(pipes.out[0], pipes.err[0], &run.out, &run.err);
  run.exit_status = wait_status(pid);
  return run;
}

BareRun bare_clone_run(const std::vector<std::string>& argv) {
  Pipes pipes = make_pipes();
  std::vector<char*> args = arguments(argv);
  const char* path = std::getenv("PATH");
  CloneArgs clone_args{args.data(), path != nullptr ? path : "/bin:/usr/bin", pipes.out[1],
                       pipes.err[1]};
  int pidfd = -1;
  const pid_t pid = clone(clone_child, g_clone_stack + sizeof g_clone_stack,
                          CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &clone_args, &pidfd);
  const int clone_error = errno;
  ::close(pipes.out[1]);
  ::close(pipes.err[1]);
  if (pid < 0) {
    ::close(pipes.out[0]);
    ::close(pipes.err[0]);
    fail("clone", clone_error);
  }
  BareRun run;
  collect(pipes.out[0], pipes.err[0], &run.out, &run.err);
  siginfo_t info{};
  while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) == -1 && errno == EINTR) {
  }
  ::close(pidfd);
  run.exit_status = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
  return run;
}

std::size_t bare_read_fresh(const std::vector<std::string>& argv, std::size_t capacity) {
  Pipes pipes = make_pipes();
  const pid_t pid = spawn(argv, -1, pipes.out[1], pipes.err[1]);
  ::close(pipes.out[1]);
  ::close(pipes.err[1]);
  ::close(pipes.err[0]);  // nothing comes there; the child would get EPIPE
  const std::unique_ptr<char[]> buffer(new char[capacity]);
  std::size_t used = 0;
  for (;;) {
    const ssize_t n = ::read(pipes.out[0], buffer.get() + used, capacity - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
    if (used == capacity) break;
  }
  ::close(pipes.out[0]);
  wait_status(pid);
  return used;
}

std::size_t bare_through_cat(const std::vector<std::string>& argv) {
  int between[2];
  int out[2];
  if (pipe2(between, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe2", errno);
  const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t writer = spawn(argv, -1, between[1], null_out);
  const pid_t cat = spawn({"cat"}, between[0], out[1], null_out);
  for (const int fd : {between[0], between[1], out[1], null_out}) ::close(fd);
  static char chunk[128 * 1024];
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(out[0]);
  wait_status(writer);
  wait_status(cat);
  return total;
}

}  // namespace nimbrel::bench
