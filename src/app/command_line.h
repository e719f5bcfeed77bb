#pragma once
// The command line: the operator gives the allowed origins and callers; the
// rest of the frame's settings is fixed.

#include <string>
#include <string_view>
#include <vector>

#include "frame/settings.h"
#include "util/result.h"

namespace nimbrel::app {

// Checks an origin as a browser would send it: scheme http or https, "://", a
// host, an optional ":port", and nothing else. A path, a trailing slash, "*"
// and "null" are refused: a trailing slash never matches what browsers send,
// and "*" or "null" would admit any page (sandboxed frames of any site send
// "null"). So is any spelling a browser never sends (upper case in the scheme
// or host, the default port written out), naming the form to give instead,
// and any text with a space (two origins in one argument). On failure, says
// what is wrong with it.
Result<std::string> check_origin(std::string_view origin);

// What the command line asks for.
struct CommandLine {
  enum class Action { kServe, kHelp, kVersion } action = Action::kServe;
  frame::Settings settings;
  std::string help_text;  // filled for kHelp
  // One line each, for stderr at start-up (an origin given twice).
  std::vector<std::string> warnings;
};

// Parses argv. Fails with a one-line message on an unknown option, a bad
// origin or an unknown user; the caller exits with status 2.
Result<CommandLine> parse_command_line(int argc, const char* const* argv);

}  // namespace nimbrel::app
