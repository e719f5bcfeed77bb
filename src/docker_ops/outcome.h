#pragma once
// The outcome classes of a finished command.

#include <string_view>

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

}  // namespace nimbrel::docker_ops
