#pragma once
// The parts of starting a child with posix_spawnp that every kind of child
// shares: the attribute and file-action objects with their set-up calls
// checked, the signal reset, the NUL rule and the argument vector.

#include <spawn.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace nimbrel::docker_ops {

inline constexpr std::string_view kNulArgument =
    "an argument contains a NUL character, which no program argument can hold";

// Why `argv` cannot be passed to a program, or nullopt when it can: a program
// argument ends at its first NUL, so passing one on would silently run a
// different command than the one asked for.
std::optional<std::string> unpassable_argument(const std::vector<std::string>& argv);

// posix_spawn's attribute and file-action objects, destroyed on every path.
// Their set-up calls return an error number (errno is left alone); the first
// that fails stops the set-up: every later step does nothing, and failure()
// names the call. A child is started only from a set-up without failure.
class SpawnSetup {
 public:
  SpawnSetup();
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  SpawnSetup& open(int fd, const char* path, int flags);
  SpawnSetup& dup2(int from, int to);
  // O_CLOEXEC covers the service's own descriptors, but not ones a library
  // opened without it: closing everything from `lowest` up means no socket
  // reaches docker.
  SpawnSetup& close_from(int lowest);
  SpawnSetup& own_process_group();
  // Sets `flags` (with the process group's flag if asked for) plus an empty
  // signal mask and every signal at its default: the service ignores
  // SIGPIPE, and docker must see its default again.
  SpawnSetup& default_signals(short flags);

  // Set when a set-up call failed: "cannot prepare the start of docker:
  // CALL: REASON".
  const std::optional<Failure>& failure() const { return failure_; }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attr_; }

 private:
  // Records a failed call; true when the set-up may go on.
  bool check(const char* name, int error);

  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ready_ = false;
  bool actions_ready_ = false;
  short group_flag_ = 0;
  std::optional<Failure> failure_;
};

// `argv` as the NULL-ended vector execve takes; it points into `argv`.
std::vector<char*> exec_arguments(const std::vector<std::string>& argv);

}  // namespace nimbrel::docker_ops
