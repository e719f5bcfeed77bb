#include "docker_ops/spawn_posix.h"

#include <signal.h>

namespace nimbrel::docker_ops {

std::optional<std::string> unpassable_argument(const std::vector<std::string>& argv) {
  for (const auto& arg : argv) {
    if (arg.find('\0') != std::string::npos) return std::string(kNulArgument);
  }
  return std::nullopt;
}

SpawnSetup::SpawnSetup() {
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
}

SpawnSetup::~SpawnSetup() {
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

void set_default_signals(SpawnSetup& setup, short flags) {
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&setup.attr, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&setup.attr, &signals);
  posix_spawnattr_setflags(
      &setup.attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

std::vector<char*> exec_arguments(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  return args;
}

}  // namespace nimbrel::docker_ops
