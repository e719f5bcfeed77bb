#pragma once
// The checks of a command text that POST /execute makes before it runs
// anything, shared by every way of running a command line. They answer with
// values; the HTTP and WebSocket handlers each say them in their own way.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>


namespace nimbrel::docker_ops {

inline constexpr std::string_view kNoCommand = "No se recibió un comando";
inline constexpr std::string_view kDockerOnly = "Solo se permiten comandos Docker";

// Why a command text may not run, in the order of the checks.
struct CommandRefusal {
  enum class Kind {
    kNotGiven,     // textoComando absent or not given (kNoCommand)
    kNotText,      // given, but not a text
    kNotDocker,    // its trimmed text or its first word is not docker (kDockerOnly)
    kCannotSplit,  // a quote left open, a word holding a NUL character, no memory to split it
  };
  Kind kind;
  std::string text;
};

struct CheckedCommand {
  // The words after "docker", when the command may run.
  std::vector<std::string> arguments;
  // Otherwise why not; each endpoint renders it in its own shape.
  std::optional<CommandRefusal> refusal;
};

// `command` is the request's textoComando, nullptr when absent.
CheckedCommand check_command(const boost::json::value* command);

}  // namespace nimbrel::docker_ops
