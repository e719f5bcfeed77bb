#include "docker_ops/spawn_posix.h"

#include <signal.h>

#include "util/posix_error.h"

namespace nimbrel::docker_ops {

std::optional<std::string> unpassable_argument(const std::vector<std::string>& argv) {
  for (const auto& arg : argv) {
    if (arg.find('\0') != std::string::npos) return std::string(kNulArgument);
  }
  return std::nullopt;
}

SpawnSetup::SpawnSetup() {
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
    failure_ = Failure{
        posix_error(std::string("cannot prepare the start of docker: ") + name, error)};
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

std::vector<char*> exec_arguments(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  return args;
}

}  // namespace nimbrel::docker_ops
