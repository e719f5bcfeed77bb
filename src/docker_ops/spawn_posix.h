#pragma once
// The parts of starting a child with posix_spawnp that every kind of child
// shares: the attribute and file-action objects, the signal reset, the NUL
// rule and the argument vector.

#include <spawn.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::docker_ops {

inline constexpr std::string_view kNulArgument =
    "an argument contains a NUL character, which no program argument can hold";

// Why `argv` cannot be passed to a program, or nullopt when it can: a program
// argument ends at its first NUL, so passing one on would silently run a
// different command than the one asked for.
std::optional<std::string> unpassable_argument(const std::vector<std::string>& argv);

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup();
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Sets `flags` plus an empty signal mask and every signal at its default
// (the service ignores SIGPIPE; docker must see its default again).
void set_default_signals(SpawnSetup& setup, short flags);

// `argv` as the NULL-ended vector execve takes; it points into `argv`.
std::vector<char*> exec_arguments(const std::vector<std::string>& argv);

}  // namespace nimbrel::docker_ops
