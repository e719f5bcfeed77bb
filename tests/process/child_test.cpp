// The start of a child when its steps fail. Those calls fail only when memory
// or descriptors run out, so this binary stands in for them: each one below
// forwards to the C library's, unless the test asks it to fail. Every way of
// starting is covered: clone3 and the plain clone, whose child makes the
// calls itself, and posix_spawn's set-up, taken on kernels that refuse both.

#include "process/child.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>

#include "process/pty_child.h"
#include "process/spawn.h"

namespace {

// The call to fail, or "" for none, and the error it fails with.
std::string_view g_failing;
int g_failure_errno = ENOMEM;

template <typename Function>
Function* next_definition(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

// Before anything starts: the service's first start reads which signals are
// not at their default, and this binary's children must see them reset.
// SIGQUIT ignored is what a shell hands a background job.
const bool g_odd_dispositions = [] {
  ::signal(SIGQUIT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  return true;
}();

}  // namespace

// Each stand-in fails when named, else calls the real one. The real ones are
// looked up when the binary loads: the clone's child must not look anything
// up (that allocates).
#define NIMBREL_REAL(name, type) \
  static std::add_pointer_t<type> const real_##name = next_definition<type>(#name);

#define NIMBREL_STAND_IN(name, params, args)                  \
  NIMBREL_REAL(name, int params)                              \
  extern "C" int name params {                                \
    if (g_failing == #name) return ENOMEM;                    \
    return real_##name args;                                  \
  }

// posix_spawn's set-up calls return the error number.
NIMBREL_STAND_IN(posix_spawn_file_actions_init, (posix_spawn_file_actions_t * a), (a))
NIMBREL_STAND_IN(posix_spawn_file_actions_adddup2,
                 (posix_spawn_file_actions_t * a, int fd, int new_fd), (a, fd, new_fd))
NIMBREL_STAND_IN(posix_spawn_file_actions_addopen,
                 (posix_spawn_file_actions_t * a, int fd, const char* path, int flags, mode_t mode),
                 (a, fd, path, flags, mode))
NIMBREL_STAND_IN(posix_spawn_file_actions_addclosefrom_np, (posix_spawn_file_actions_t * a, int from),
                 (a, from))
NIMBREL_STAND_IN(posix_spawnattr_init, (posix_spawnattr_t * a), (a))
NIMBREL_STAND_IN(posix_spawnattr_setsigmask, (posix_spawnattr_t * a, const sigset_t* s), (a, s))
NIMBREL_STAND_IN(posix_spawnattr_setsigdefault, (posix_spawnattr_t * a, const sigset_t* s), (a, s))
NIMBREL_STAND_IN(posix_spawnattr_setpgroup, (posix_spawnattr_t * a, pid_t group), (a, group))
NIMBREL_STAND_IN(posix_spawnattr_setflags, (posix_spawnattr_t * a, short flags), (a, flags))

// The clone's child makes system calls that set errno.
#define NIMBREL_CALL_STAND_IN(name, params, args)    \
  NIMBREL_REAL(name, int params)                     \
  extern "C" int name params {                       \
    if (g_failing == #name) {                        \
      errno = g_failure_errno;                       \
      return -1;                                     \
    }                                                \
    return real_##name args;                         \
  }

NIMBREL_CALL_STAND_IN(setpgid, (pid_t pid, pid_t group) noexcept, (pid, group))
NIMBREL_CALL_STAND_IN(dup2, (int from, int to) noexcept, (from, to))
NIMBREL_CALL_STAND_IN(close_range, (unsigned first, unsigned last, int flags) noexcept,
                      (first, last, flags))
NIMBREL_CALL_STAND_IN(sigprocmask, (int how, const sigset_t* set, sigset_t* old) noexcept,
                      (how, set, old))

NIMBREL_REAL(setsid, pid_t() noexcept)
extern "C" pid_t setsid() noexcept {
  if (g_failing == "setsid") {
    errno = g_failure_errno;
    return -1;
  }
  return real_setsid();
}

// Only a change fails: the first start reads every disposition.
NIMBREL_REAL(sigaction, int(int, const struct sigaction*, struct sigaction*) noexcept)
extern "C" int sigaction(int number, const struct sigaction* act, struct sigaction* old) noexcept {
  if (g_failing == "sigaction" && act != nullptr) {
    errno = g_failure_errno;
    return -1;
  }
  return real_sigaction(number, act, old);
}

NIMBREL_REAL(open, int(const char*, int, ...))
extern "C" int open(const char* path, int flags, ...) {
  if (g_failing == "open") {
    errno = g_failure_errno;
    return -1;
  }
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list rest;
    va_start(rest, flags);
    mode = static_cast<mode_t>(va_arg(rest, int));
    va_end(rest);
  }
  return real_open(path, flags, mode);
}

NIMBREL_REAL(clone, int(int (*)(void*), void*, int, void*, ...) noexcept)
extern "C" int clone(int (*function)(void*), void* stack, int flags, void* argument, ...) noexcept {
  va_list rest;
  va_start(rest, argument);
  pid_t* parent_tid = va_arg(rest, pid_t*);
  void* tls = va_arg(rest, void*);
  pid_t* child_tid = va_arg(rest, pid_t*);
  va_end(rest);
  if (g_failing == "clone") {
    errno = g_failure_errno;
    return -1;
  }
  return real_clone(function, stack, flags, argument, parent_tid, tls, child_tid);
}

namespace nimbrel::process {
namespace {

Result<Child> start_child(std::vector<std::string> words, StdinMode stdin_mode) {
  return Child::start(*Arguments::make(std::move(words)), stdin_mode);
}

Result<TerminalChild> start_terminal(std::vector<std::string> words, WindowSize size) {
  return start_on_terminal(*Arguments::make(std::move(words)), size);
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// No child of this process is left unreaped.
bool no_zombie() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG) == -1 && errno == ECHILD;
}

std::optional<int> wait_exit(Child& child) {
  std::optional<int> status;
  for (int i = 0; i < 5000 && !status; ++i) {
    status = child.try_reap();
    if (!status) usleep(1000);
  }
  return status;
}

// Reads a non-blocking descriptor to its end.
std::string read_all(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      return text;
    } else {
      pollfd ready{fd, POLLIN, 0};
      ::poll(&ready, 1, 5000);
    }
  }
}

// A word holding a NUL is refused where the vector is made, so no start can
// pass it on cut short; every other word, an empty one too, is kept.
TEST(ArgumentsTest, AWordHoldingANulIsRefused) {
  auto refused = Arguments::make({"prog", std::string("a\0b", 3)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kNulArgument);
  EXPECT_EQ(refused.kind(), FailureKind::kBadInput);
  auto kept = Arguments::make({"prog", "", "two words"});
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->program(), "prog");
  const std::vector<char*> exec = kept->exec_vector();
  ASSERT_EQ(exec.size(), 4u);
  EXPECT_STREQ(exec[2], "two words");
  EXPECT_EQ(exec[3], nullptr);
}

// Each test starts with the clone, as the service does.
class ChildStart : public ::testing::Test {
 protected:
  void TearDown() override {
    g_failing = {};
    g_failure_errno = ENOMEM;
    set_spawn_method(SpawnMethod::kAuto);
  }
};

TEST_F(ChildStart, AFailedStepOfTheChildIsAStartFailureNamingItThatLeaksNothing) {
  enum class Kind { kNullStdin, kPipeStdin, kTerminal };
  struct Case {
    const char* call;
    Kind kind;
  };
  const Case cases[] = {
      {"setpgid", Kind::kNullStdin},    {"open", Kind::kNullStdin},
      {"dup2", Kind::kNullStdin},       {"dup2", Kind::kPipeStdin},
      {"close_range", Kind::kPipeStdin}, {"sigaction", Kind::kNullStdin},
      {"sigprocmask", Kind::kNullStdin}, {"setsid", Kind::kTerminal},
      {"open", Kind::kTerminal},        {"dup2", Kind::kTerminal},
      {"close_range", Kind::kTerminal},
  };
  const std::size_t before = open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + (c.kind == Kind::kTerminal ? " on a terminal" : ""));
    g_failing = c.call;
    std::string error;
    if (c.kind == Kind::kTerminal) {
      auto started = start_terminal({"true"}, {80, 24});
      g_failing = {};
      ASSERT_FALSE(started.ok());
      error = started.error();
    } else {
      auto started =
          start_child({"true"}, c.kind == Kind::kPipeStdin ? StdinMode::kPipe : StdinMode::kNull);
      g_failing = {};
      ASSERT_FALSE(started.ok()) << "started pid " << started->pid();
      error = started.error();
    }
    EXPECT_EQ(error, std::string("cannot start true: ") + c.call + ": Cannot allocate memory");
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(no_zombie());
  }
}

TEST_F(ChildStart, AFailedSpawnSetUpIsAStartFailureThatLeaksNothing) {
  set_spawn_method(SpawnMethod::kPosixSpawn);
  struct Case {
    const char* call;
    StdinMode stdin_mode;
  };
  const Case cases[] = {
      {"posix_spawn_file_actions_init", StdinMode::kNull},
      {"posix_spawnattr_init", StdinMode::kNull},
      {"posix_spawn_file_actions_addopen", StdinMode::kNull},
      {"posix_spawn_file_actions_adddup2", StdinMode::kPipe},
      {"posix_spawn_file_actions_adddup2", StdinMode::kNull},
      {"posix_spawn_file_actions_addclosefrom_np", StdinMode::kNull},
      {"posix_spawnattr_setsigmask", StdinMode::kNull},
      {"posix_spawnattr_setsigdefault", StdinMode::kNull},
      {"posix_spawnattr_setpgroup", StdinMode::kNull},
      {"posix_spawnattr_setflags", StdinMode::kPipe},
  };
  const std::size_t before = open_descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    g_failing = c.call;
    auto started = start_child({"true"}, c.stdin_mode);
    g_failing = {};
    ASSERT_FALSE(started.ok()) << "started pid " << started->pid();
    EXPECT_EQ(started.error(), std::string("cannot prepare the start of true: ") + c.call +
                                   ": Cannot allocate memory");
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST_F(ChildStart, AKernelThatRefusesTheCloneGetsPosixSpawnInstead) {
  for (const int refusal : {ENOSYS, EINVAL}) {
    SCOPED_TRACE(refusal);
    set_spawn_method(SpawnMethod::kClone);
    g_failing = "clone";
    g_failure_errno = refusal;
    auto started = start_child({"true"}, StdinMode::kNull);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(wait_exit(*started), 0);
    // From then on the clone is not tried again.
    g_failure_errno = EPERM;
    auto again = start_child({"true"}, StdinMode::kNull);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(wait_exit(*again), 0);
  }
}

TEST_F(ChildStart, AnotherCloneFailureIsAStartFailure) {
  set_spawn_method(SpawnMethod::kClone);
  g_failing = "clone";
  g_failure_errno = EAGAIN;
  auto started = start_child({"true"}, StdinMode::kNull);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "cannot start true: clone: Resource temporarily unavailable");
}

#if defined(__x86_64__)
// Runs `check` in a child process of this one whose clone3 calls a seccomp
// filter answers with `error`, as a container's filter may; the test fails
// unless it returns true there.
void with_clone3_failing(int error, const std::function<bool()>& check) {
  const pid_t tester = fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
      _exit(2);
    }
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(tester, &status, 0), tester);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(ChildStart, AKernelThatRefusesClone3GetsThePlainCloneInstead) {
  for (const int refusal : {ENOSYS, EPERM}) {
    SCOPED_TRACE(refusal);
    with_clone3_failing(refusal, [] {
      // The plain clone is what runs then, and it is told apart by failing.
      g_failing = "clone";
      g_failure_errno = EAGAIN;
      auto refused = start_child({"true"}, StdinMode::kNull);
      if (refused.ok() ||
          refused.error() != "cannot start true: clone: Resource temporarily unavailable") {
        return false;
      }
      g_failing = {};
      auto started = start_child({"true"}, StdinMode::kNull);
      return started.ok() && wait_exit(*started) == 0;
    });
  }
}

TEST_F(ChildStart, AnotherClone3FailureIsAStartFailure) {
  with_clone3_failing(EAGAIN, [] {
    auto started = start_child({"true"}, StdinMode::kNull);
    return !started.ok() &&
           started.error() == "cannot start true: clone3: Resource temporarily unavailable";
  });
}
#endif

// What the child finds, either way it is started: every signal at its
// default and none blocked (this process ignores SIGQUIT and SIGPIPE and
// blocks SIGUSR1), its own process group, stdin from /dev/null, the output
// on the pipes, whose parent ends do not block.
TEST_F(ChildStart, TheChildHasDefaultSignalsItsOwnGroupAndThePipes) {
  for (const SpawnMethod method :
       {SpawnMethod::kAuto, SpawnMethod::kClone, SpawnMethod::kPosixSpawn}) {
    SCOPED_TRACE(method == SpawnMethod::kAuto    ? "clone3"
                 : method == SpawnMethod::kClone ? "clone"
                                                 : "posix_spawn");
    set_spawn_method(method);
    auto started = start_child(
        {"sh", "-c", "grep -E '^Sig(Ign|Blk)' /proc/self/status; readlink /proc/self/fd/0; "
                     "cut -d' ' -f5 /proc/$$/stat; echo to stderr >&2"},
        StdinMode::kNull);
    ASSERT_TRUE(started.ok()) << started.error();
    UniqueFd out = started->take_stdout();
    UniqueFd err = started->take_stderr();
    EXPECT_NE(fcntl(out.get(), F_GETFL) & O_NONBLOCK, 0);
    const std::string text = read_all(out.get());
    EXPECT_EQ(read_all(err.get()), "to stderr\n");
    // sh hands its own children what it got. Only the standard signals
    // count: posix_spawn leaves the C library's own two real-time signals
    // ignored (the clone does not).
    const auto mask_of = [&text](std::string_view key) {
      const std::size_t at = text.find(key);
      return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + key.size()), nullptr, 16);
    };
    EXPECT_EQ(mask_of("SigIgn:\t") & 0x7fffffffu, 0u) << text;
    EXPECT_EQ(mask_of("SigBlk:\t") & 0x7fffffffu, 0u) << text;
    if (method != SpawnMethod::kPosixSpawn) {
      EXPECT_EQ(mask_of("SigIgn:\t"), 0u) << text;
    }
    EXPECT_NE(text.find("/dev/null\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n" + std::to_string(started->pid()) + "\n"), std::string::npos)
        << "not the leader of its own group: " << text;
    EXPECT_EQ(wait_exit(*started), 0);
  }
}

// The program is looked up along PATH as execvp does, either way it is
// started: a directory where it may not be run is passed over, and that it
// was found but could not be run is what the failure says.
TEST_F(ChildStart, TheProgramIsFoundAlongPathAsExecvpFindsIt) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("nimbrel-path-" + std::to_string(getpid()));
  fs::create_directories(root / "denied");
  fs::create_directories(root / "runs");
  const auto write_program = [](const fs::path& path, fs::perms perms) {
    std::ofstream(path) << "#!/bin/sh\necho ran " << path.parent_path().filename().string() << "\n";
    fs::permissions(path, perms);
  };
  write_program(root / "denied" / "prog", fs::perms::owner_read | fs::perms::owner_write);
  write_program(root / "runs" / "prog", fs::perms::owner_all);
  const std::string saved_path = std::getenv("PATH");
  struct Case {
    std::string path;
    std::string outcome;  // the output, or the failure
  };
  const Case cases[] = {
      {(root / "missing").string() + ":" + (root / "denied").string() + ":" +
           (root / "runs").string(),
       "ran runs\n"},
      {(root / "denied").string() + ":" + (root / "missing").string(),
       "cannot start prog: Permission denied"},
      {(root / "missing").string() + ":" + (root / "elsewhere").string(),
       "cannot start prog: No such file or directory"},
      {(root / "missing").string() + ":" + (root / "denied" / "prog").string(),
       "cannot start prog: Not a directory"},
  };
  for (const SpawnMethod method : {SpawnMethod::kAuto, SpawnMethod::kPosixSpawn}) {
    set_spawn_method(method);
    for (const Case& c : cases) {
      SCOPED_TRACE((method == SpawnMethod::kAuto ? "clone, PATH=" : "posix_spawn, PATH=") + c.path);
      ::setenv("PATH", c.path.c_str(), 1);
      auto started = start_child({"prog"}, StdinMode::kNull);
      ::setenv("PATH", saved_path.c_str(), 1);
      if (!started) {
        EXPECT_EQ(started.error(), c.outcome);
        continue;
      }
      UniqueFd out = started->take_stdout();
      EXPECT_EQ(read_all(out.get()), c.outcome);
      EXPECT_EQ(wait_exit(*started), 0);
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace nimbrel::process
