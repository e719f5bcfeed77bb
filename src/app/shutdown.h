#pragma once
// Stopping on SIGINT or SIGTERM without leaving a docker process behind.

#include <boost/asio/io_context.hpp>

#include "docker_ops/run_slot.h"
#include "frame/listener.h"
#include "util/shutdown_roster.h"

namespace nimbrel::app {

// On the first SIGINT or SIGTERM: stop accepting, stop `roster` (which fails
// the queued requests and asks the running command and every open terminal
// to end, each killed by its own child lifecycle after its grace period), let
// the replies in flight go out (each within its write timeout; their
// connections then close), and stop `io` once `slot` is free and no reply or
// terminal is in flight. A second signal stops `io` at once; the child's
// owner still kills and reaps it as the frames unwind.
// REQUIRES: all four outlive `io`'s run.
void stop_on_signals(boost::asio::io_context& io, frame::Listener& listener,
                     docker_ops::RunSlot& slot, ShutdownRoster& roster);

}  // namespace nimbrel::app
