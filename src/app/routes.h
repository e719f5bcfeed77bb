#pragma once
// The service's routes: which handler answers which method and path, which
// of them read a body, and which wait in the router's queue for the one
// docker child at a time.

#include <cstddef>
#include <ostream>

#include "docker_ops/run_slot.h"
#include "docker_ops/terminal_limit.h"
#include "frame/router.h"

namespace nimbrel::app {

// Tickets of the router's queue, which is the queue for the run slot: the
// running command's and kWaitLimit more. The bound on kept request bodies
// follows from it.
inline constexpr std::size_t kRunQueueCapacity = docker_ops::kWaitLimit + 1;

// Adds POST /docker-login and POST /execute (both read their bodies, wait in
// the router's queue and take `run_slot`), GET /terminal (bounded by
// `terminals`) and GET /openapi.json. Console lines of commands and
// terminals go to `console`.
// REQUIRES: `router` was made with kRunQueueCapacity; everything passed
// outlives `router`'s use.
void add_routes(frame::Router& router, docker_ops::RunSlot& run_slot,
                docker_ops::TerminalLimit& terminals, std::ostream& console);

}  // namespace nimbrel::app
