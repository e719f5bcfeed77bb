#pragma once
// The service's routes: which handler answers which method and path, and
// which of them wait in the queue for the one docker child at a time.

#include <ostream>

#include "docker_ops/run_slot.h"
#include "docker_ops/terminal_limit.h"
#include "frame/wait_queue.h"
#include "frame/router.h"

namespace nimbrel::app {

// Tickets of the queue for the run slot: the running command's and
// kWaitLimit more.
inline constexpr std::size_t kRunQueueCapacity = docker_ops::kWaitLimit + 1;

// Adds POST /docker-login and POST /execute (both in `run_queue`, both taking
// `run_slot`), GET /terminal (bounded by `terminals`) and GET /openapi.json.
// Console lines of commands and terminals go to `console`.
// REQUIRES: everything passed outlives `router`'s use.
void add_routes(frame::Router& router, docker_ops::RunSlot& run_slot, frame::WaitQueue& run_queue,
                docker_ops::TerminalLimit& terminals, std::ostream& console);

}  // namespace nimbrel::app
