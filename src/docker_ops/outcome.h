#pragma once
// The outcome of a finished command, and the records that say it: the
// outcome record of every way of running docker (whole, live, on a
// terminal, a login), the error records of a command or a login that could
// not run, and the detail record of a message that is not what the service
// expects. Each record of the docker side is written here once; the
// endpoints only choose which.

#include <string>
#include <string_view>
#include <vector>

#include "docker_ops/output_text.h"

namespace nimbrel::docker_ops {

struct OutcomeClass {
  bool success;
  std::string_view type;
  std::string_view message;
};

// The first that holds: a non-zero exit status is an "error"; output on
// stderr a "warning"; output on stdout a "success"; else a
// "success_without_output". Each with its sentence.
OutcomeClass classify_outcome(int exit_status, bool stderr_empty, bool stdout_empty);

// Where a record carries docker's collected output, which fixes its member
// order.
enum class OutputMembers {
  kAfterSuccess,  // success, stdout, stderr, type, message, returncode: POST /execute
  kAfterMessage,  // success, type, message, stdout, stderr, returncode: POST /docker-login
};

// The outcome record with docker's whole output, as JSON pieces. Consumes
// the collected outputs.
std::vector<std::string> outcome_record(const OutcomeClass& outcome, int exit_status,
                                        OutputMembers place, OutputText& stdout_text,
                                        OutputText& stderr_text);

// The outcome record without output, {success, type, message, returncode},
// followed by `after`: the last line of live output, a terminal's last
// message.
std::vector<std::string> outcome_record(const OutcomeClass& outcome, int exit_status,
                                        std::string_view after = {});

// {"error": text}: a command refused on its text, or one that could not be
// started or run to its end.
std::vector<std::string> error_record(std::string_view text);

// {"success": false, "type": "error", "message": message}: a login refused
// before or while it ran.
std::vector<std::string> login_error_record(std::string_view message);

// {"detail": text}: a message the service cannot read as what it expects.
std::vector<std::string> detail_record(std::string_view text);

}  // namespace nimbrel::docker_ops
