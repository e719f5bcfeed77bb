// The start of a child when posix_spawn's set-up calls fail. Those calls fail
// only when memory runs out, so this binary stands in for them: each one below
// forwards to the C library's, unless the test asks it to fail.

#include "docker_ops/child_posix.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

// The set-up call to fail with ENOMEM, or "" for none.
std::string_view g_failing;

template <typename Function>
Function* next_definition(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Each stand-in fails when named, else calls the real one.
#define NIMBREL_STAND_IN(name, params, args)                         \
  extern "C" int name params {                                       \
    if (g_failing == #name) return ENOMEM;                           \
    static auto* real = next_definition<int params>(#name);          \
    return real args;                                                \
  }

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

namespace nimbrel::docker_ops {
namespace {

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST(ChildStart, FailedSpawnSetUpIsAStartFailureThatLeaksNothing) {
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
    auto started = Child::start({"true"}, c.stdin_mode);
    g_failing = {};
    ASSERT_FALSE(started.ok()) << "started pid " << started->pid();
    EXPECT_EQ(started.error(), std::string("cannot prepare the start of docker: ") + c.call +
                                   ": Cannot allocate memory");
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST(ChildStart, StartsWhenTheSetUpSucceeds) {
  // The stand-ins forward to the real calls: a child starts and exits 0.
  auto started = Child::start({"true"}, StdinMode::kPipe);
  ASSERT_TRUE(started.ok()) << started.error();
  std::optional<int> status;
  for (int i = 0; i < 5000 && !status; ++i) {
    status = started->try_reap();
    if (!status) usleep(1000);
  }
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace nimbrel::docker_ops
