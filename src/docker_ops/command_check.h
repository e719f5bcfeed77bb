#pragma once
// The checks of a command text that POST /execute makes before it runs
// anything, shared by every way of running a command line.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "frame/replies.h"

namespace nimbrel::docker_ops {

inline constexpr std::string_view kNoCommand = "No se recibió un comando";
inline constexpr std::string_view kDockerOnly = "Solo se permiten comandos Docker";

struct CheckedCommand {
  // The words after "docker", when the command may run.
  std::vector<std::string> arguments;
  // Otherwise the reply POST /execute gives, in this order of checks: 400
  // {"error"} when `command` is not given, the generic failure (500
  // {"detail"}) when it is not text, 403 {"error"} when its trimmed text does
  // not begin with docker or its first word is not docker, 500 {"error"}
  // when it cannot be split or a word holds a NUL character.
  std::optional<frame::WholeReply> refusal;
};

// `command` is the request's textoComando, nullptr when absent.
CheckedCommand check_command(const boost::json::value* command);

}  // namespace nimbrel::docker_ops
