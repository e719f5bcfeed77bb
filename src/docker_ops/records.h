#pragma once
// The records the docker endpoints answer with, each written here once: a
// run's outcome in the member orders of /execute, of the last line of live
// output and of a terminal, and of /docker-login; the login's refusal; the
// error record.

#include <string>
#include <string_view>
#include <vector>

#include "docker_ops/outcome.h"
#include "frame/replies.h"

namespace nimbrel::docker_ops {

// {"success", "stdout", "stderr", "type", "message", "returncode"}, the
// output given as escaped JSON pieces.
std::vector<std::string> command_outcome_record(const OutcomeClass& outcome, int returncode,
                                                std::vector<std::string> stdout_json,
                                                std::vector<std::string> stderr_json);

// {"success", "type", "message", "returncode"} and then `after`: the last
// line of live output, a terminal's last message.
std::vector<std::string> short_outcome_record(const OutcomeClass& outcome, int returncode,
                                              std::string_view after = {});

// {"success", "type", "message", "stdout", "stderr", "returncode"}.
std::vector<std::string> login_outcome_record(const OutcomeClass& outcome, int returncode,
                                              std::vector<std::string> stdout_json,
                                              std::vector<std::string> stderr_json);

// {"success": false, "type": "error", "message": text} with `status`.
frame::Reply login_refusal(frame::http::status status, std::string_view text);

// {"error": text} with `status`.
frame::Reply error_reply(frame::http::status status, std::string_view text);
// {"error": text} as one text, for a WebSocket message.
std::string error_record(std::string_view text);
// {"detail": text}, the frame's shape, as one text.
std::string detail_record(std::string_view text);

// The pieces of a record as one text.
std::string joined(const std::vector<std::string>& pieces);

}  // namespace nimbrel::docker_ops
