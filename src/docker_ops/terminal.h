#pragma once
// GET /terminal: a docker command line on a pseudo-terminal, driven by a
// WebSocket. Terminals run beside the one-at-a-time slot; a limit of their
// own bounds how many are open. This is the WebSocket side of a terminal
// (the handshake, the messages, the close codes); docker on its terminal is
// a TerminalRun (docker_ops/terminal_run.h), which knows no connection.
//
// Messages. The client's first message is text:
//   {"textoComando": "docker ...", "cols": N, "rows": N}
// The command is checked as POST /execute checks it and its console line is
// written the same way. A refusal is one text message with the reply
// POST /execute would give ({"error": ...}, or {"detail": ...} for a message
// that is not a JSON object, a textoComando that is not text or a bad size),
// then a close with 1008; a failure to start is {"error": ...} and 1011.
// Then binary messages carry the terminal's bytes both ways, untouched, and a
// client text message {"resize": {"cols": N, "rows": N}} sets the window
// size (any other text message closes with 1008). When docker has ended and
// all its output has been sent: one text message
//   {"success", "type", "message", "returncode"}
// classed as POST /execute classes it, the terminal's output counting as
// stdout, then a close with 1000 (1001 when the service is stopping).
//
// A client message over kTerminalMessageLimit closes with 1009. A client that
// goes away (close, reset, no pong for 60 s to the pings sent every 30 s of
// silence) or breaks the protocol (the service's close then says 1002 or
// 1007) hangs the terminal up, then its process group gets SIGTERM and,
// after 5 s, SIGKILL; it is reaped and nothing of it stays open. A terminal
// counts among the open ones until its docker is reaped; its connection
// then closes within the closing handshake's time bound. A reset is
// seen also while a full input backlog keeps the service from reading the
// client; input that has not moved for 60 s counts as silence. A terminal
// has no idle limit of its own: a shell may sit for hours. The service
// starts at most one closing handshake per terminal.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <ostream>

#include "frame/replies.h"
#include "frame/message.h"
#include "docker_ops/terminal_limit.h"

namespace nimbrel::docker_ops {

inline constexpr std::size_t kTerminalLimit = 8;
inline constexpr std::size_t kTerminalMessageLimit = 64 * 1024;

// The route's handler. A request that is not a WebSocket upgrade gets 426, a
// handshake without a Sec-WebSocket-Key of 16 bytes in base64 400, one Beast
// cannot accept 400 or 426, and one past the limit of
// `terminals` 503, each {"detail": ...}. Otherwise the reply upgrades the
// connection and runs the terminal on it; console lines go to `console`.
// Keystrokes are never written anywhere but to the terminal.
// REQUIRES: `terminals` and `console` outlive every terminal.
boost::asio::awaitable<frame::Reply> open_terminal(const frame::Request& request,
                                                     TerminalLimit& terminals,
                                                     std::ostream& console);

}  // namespace nimbrel::docker_ops
