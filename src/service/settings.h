#pragma once
// The service's settings. Only the allowed origins and callers come from the
// operator; the rest is fixed, so the service is never reachable from another
// machine.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace nimbrel::service {

inline constexpr std::string_view kTitle = "Nimbrel";
inline constexpr std::string_view kHost = "127.0.0.1";
inline constexpr unsigned short kPort = 5001;

struct Settings {
  // Web origins admitted for cross-origin calls, compared with the Origin
  // header as exact texts. Empty: every request that carries Origin is refused.
  std::vector<std::string> allow_origins;
  // Users besides the service's own and root whose programs may call it.
  std::vector<uid_t> allow_users;
  // Serve every local user without asking the kernel who the caller is.
  bool allow_any_user = false;
};

// A user given as a name from the user database or as a number. Fails with a
// one-line message for a name nobody has.
Result<uid_t> resolve_user(std::string_view user);

// "name (uid N)", or "uid N" when the user database has no name for it.
std::string describe_user(uid_t uid);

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
  Settings settings;
  std::string help_text;  // filled for kHelp
  // One line each, for stderr at start-up (an origin given twice).
  std::vector<std::string> warnings;
};

// Parses argv. Fails with a one-line message on an unknown option, a bad
// origin or an unknown user; the caller exits with status 2.
Result<CommandLine> parse_command_line(int argc, const char* const* argv);

}  // namespace nimbrel::service
