#pragma once
// Stopping on SIGINT, SIGTERM or SIGHUP without leaving a docker process behind.

#include <boost/asio/io_context.hpp>

#include "docker_ops/run_slot.h"
#include "frame/listener.h"
#include "util/shutdown_roster.h"

namespace nimbrel::app {

// Unblocks SIGINT, SIGTERM and SIGHUP, which a launcher may have left
// blocked; a SIGHUP the launcher ignores (nohup) stays ignored. On the first
// of them: stop accepting, stop `roster` (which fails the queued requests and
// asks the running command and every open terminal to end, each killed by its
// own child lifecycle after its grace period), let the replies in flight go
// out (each within its write timeout; their connections then close), and
// stop `io` once `slot` is free and no reply or terminal is in flight. A
// second signal stops `io` at once; the child's
// owner still kills and reaps it as the frames unwind.
// REQUIRES: all four outlive `io`'s run.
void stop_on_signals(boost::asio::io_context& io, frame::Listener& listener,
                     docker_ops::RunSlot& slot, ShutdownRoster& roster);

}  // namespace nimbrel::app
