#pragma once
// The checks of a command text that POST /execute makes before it runs
// anything, shared by every way of running a command line. A refusal is a
// value; each endpoint renders it in its own protocol.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "process/arguments.h"
#include "util/result.h"

namespace nimbrel::docker_ops {

// The program every command runs, and the first word of every command text.
inline constexpr std::string_view kDocker = "docker";

inline constexpr std::string_view kNoCommand = "No se recibió un comando";
inline constexpr std::string_view kDockerOnly = "Solo se permiten comandos Docker";

// Why a command text may not run, in the order the checks are made.
enum class CommandRefusal {
  kMissing,    // no textoComando
  kNotText,    // a textoComando that is not a JSON string
  kNotDocker,  // its trimmed text, or its first word, is not docker
  kUnsplittable,  // it cannot be split into words (an unclosed quote, ...)
  kUnpassable,    // a word holds a NUL character, or memory ran out
};

struct CheckedCommand {
  // The command's words, "docker" first, when it may run.
  std::optional<process::Arguments> command;
  // Otherwise why not, and the text that says it.
  std::optional<CommandRefusal> refusal;
  std::string refusal_text;
};

// `command` is the request's textoComando, nullptr when absent.
CheckedCommand check_command(const boost::json::value* command);

// docker's command with `words` after its name. Fails as
// process::Arguments::make does.
Result<process::Arguments> docker_command(std::vector<std::string> words);

}  // namespace nimbrel::docker_ops
