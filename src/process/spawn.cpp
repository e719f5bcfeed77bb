#include "process/spawn.h"

#include "process/spawn_ways.h"

namespace nimbrel::process {
namespace {

enum class Way { kClone3, kClone, kPosixSpawn };

// The way the next child is started: each refusal of the kernel moves it one
// down, for good, so a start never asks twice.
Way g_way = Way::kClone3;

}  // namespace

void set_spawn_method(SpawnMethod method) {
  switch (method) {
    case SpawnMethod::kAuto:
      g_way = Way::kClone3;
      break;
    case SpawnMethod::kClone:
      g_way = Way::kClone;
      break;
    case SpawnMethod::kPosixSpawn:
      g_way = Way::kPosixSpawn;
      break;
  }
}

Result<Spawned> spawn_child(const ChildPlan& plan) {
  switch (g_way) {
    case Way::kClone3:
      if (auto spawned = spawn_by_clone3(plan)) return std::move(*spawned);
      g_way = Way::kClone;
      [[fallthrough]];
    case Way::kClone:
      if (auto spawned = spawn_by_clone(plan)) return std::move(*spawned);
      g_way = Way::kPosixSpawn;
      [[fallthrough]];
    case Way::kPosixSpawn:
      break;
  }
  return spawn_by_posix_spawn(plan);
}

}  // namespace nimbrel::process
