#pragma once
// The ways spawn_child (spawn.cpp) chooses from, each in a file of its own:
// the Linux clones (spawn_linux.cpp) and posix_spawnp (spawn_posix.cpp).
// Only spawn.cpp calls them.

#include <optional>

#include "process/spawn.h"
#include "util/result.h"

namespace nimbrel::process {

// clone3 with CLONE_CLEAR_SIGHAND. nullopt when the kernel (or a filter in
// front of it) does not offer it as asked, or on a processor where the
// service has no clone3 call.
std::optional<Result<Spawned>> spawn_by_clone3(const ChildPlan& plan);
// The plain clone, with every signal blocked around it. nullopt when the
// kernel refuses it.
std::optional<Result<Spawned>> spawn_by_clone(const ChildPlan& plan);
// posix_spawnp, then pidfd_open.
Result<Spawned> spawn_by_posix_spawn(const ChildPlan& plan);

}  // namespace nimbrel::process
