#pragma once
// Stopping on SIGINT, SIGTERM or SIGHUP without leaving a docker process behind.

#include <boost/asio/io_context.hpp>

#include "docker_ops/run_slot.h"
#include "frame/listener.h"
#include "docker_ops/terminal_limit.h"

namespace nimbrel::app {

// Seconds a running command gets to end after SIGTERM before SIGKILL.
inline constexpr int kShutdownGraceSeconds = 5;

// Unblocks SIGINT, SIGTERM and SIGHUP, which a launcher may have left
// blocked; a SIGHUP the launcher ignores (nohup) stays ignored. On the first
// of them: stop accepting, fail the queued requests,
// send SIGTERM to the running command's group (SIGKILL after the grace
// period), ask every open terminal of `terminals` to end the same
// way, let the replies in flight go out (each within its write timeout; their
// connections then close), and stop `io` once no child is left and no reply
// or terminal is in flight. A second signal stops `io` at once; the child's
// owner still kills and reaps it as the frames unwind.
// REQUIRES: all four outlive `io`'s run.
void stop_on_signals(boost::asio::io_context& io, frame::Listener& listener,
                     docker_ops::RunSlot& slot, docker_ops::TerminalLimit& terminals);

}  // namespace nimbrel::app
