#pragma once
// POST /execute: runs one docker command line and answers with its outcome.

#include <boost/asio/awaitable.hpp>
#include <ostream>

#include "docker_ops/command_check.h"
#include "docker_ops/docker_run.h"
#include "frame/replies.h"
#include "docker_ops/run_slot.h"
#include "frame/message.h"

namespace nimbrel::docker_ops {

// POST /execute's reply to a command refused on its text: 400 {"error"} when
// it is missing, the generic failure (500 {"detail"}) when it is not text,
// 403 {"error"} when it is not a docker command, 500 {"error"} when it cannot
// be split or a word holds a NUL character.
// REQUIRES: checked.refusal.
frame::WholeReply command_refusal(const CheckedCommand& checked);

// POST /execute's reply to a collected run: 200 with the outcome record
// (members success, stdout, stderr, type, message, returncode in that order,
// the class decided by the exit status, then stderr, then stdout) whatever
// docker's exit status; 500 {"error"} when docker could not be started or
// the service ended the run for its output. Consumes the collected outputs.
frame::Reply command_reply(Result<RunResult> run);

// Writes the console line for every request whose body is a JSON object, then
// refuses (400 no command, 403 not docker), or runs docker and answers 200
// with the outcome record whatever docker's exit status. A failure while
// splitting, starting or running is a 500 {"error": ...}; a body that is not a
// JSON object or a textoComando that is not text gets the generic failure.
boost::asio::awaitable<frame::Reply> execute_command(const frame::Request& request,
                                                       RunSlot& slot,
                                                       std::ostream& console);

}  // namespace nimbrel::docker_ops
