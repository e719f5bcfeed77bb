#include "app/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <boost/program_options.hpp>
#include <cctype>
#include <sstream>
#include <vector>

#include "util/users.h"

namespace po = boost::program_options;

namespace nimbrel::app {
namespace {

bool is_host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '[' || c == ']' ||
         c == ':' || u >= 0x80;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

Result<std::string> check_origin(std::string_view origin) {
  const auto refuse = [&](std::string_view why) {
    return Failure{"invalid origin \"" + std::string(origin) + "\": " + std::string(why),
                   FailureKind::kBadInput};
  };
  // Several origins in one argument are an easy slip when they come through
  // one environment variable; a stray space is another. Either would make a
  // text that no browser ever sends.
  if (std::any_of(origin.begin(), origin.end(),
                  [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; })) {
    return refuse("it holds a space: give one origin per --allow-origin, with no spaces");
  }
  if (origin == "*" || origin == "null") {
    return refuse("it would admit pages of any site; list each origin exactly");
  }
  const std::string lower_origin = ascii_lower(origin);
  std::string_view scheme;
  if (lower_origin.starts_with("http://")) {
    scheme = "http";
  } else if (lower_origin.starts_with("https://")) {
    scheme = "https";
  } else {
    return refuse("the scheme must be http:// or https://");
  }
  const std::string_view rest = origin.substr(scheme.size() + 3);
  if (rest.empty()) return refuse("a host is missing");
  if (rest.find('/') != std::string_view::npos) {
    return refuse("an origin has no path, not even a trailing slash (browsers never send one)");
  }
  // The port is whatever follows the last colon that is not inside an IPv6
  // literal such as [::1].
  std::string_view host = rest;
  std::string_view port;
  const auto bracket = rest.rfind(']');
  const auto colon = rest.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5) return refuse("the port must be 1 to 65535");
    for (char c : port) {
      if (c < '0' || c > '9') return refuse("the port must be 1 to 65535");
    }
    const long value = std::stol(std::string(port));
    if (value < 1 || value > 65535) return refuse("the port must be 1 to 65535");
  }
  if (host.empty()) return refuse("a host is missing");
  for (char c : host) {
    if (!is_host_char(c)) return refuse("the host holds a character that no origin has");
  }
  if (host.front() == '[' && host.back() != ']') return refuse("an IPv6 host must be in brackets");

  // Browsers write the scheme and host in lower case and leave out the
  // scheme's default port, and compare nothing else: any other spelling of
  // the same origin would silently never match.
  std::string exact = std::string(scheme) + "://" + ascii_lower(host);
  if (!port.empty()) {
    const auto number = std::to_string(std::stol(std::string(port)));
    const bool default_port =
        (scheme == "http" && number == "80") || (scheme == "https" && number == "443");
    if (!default_port) exact += ":" + number;
  }
  if (exact != origin) {
    return refuse("browsers send it as \"" + exact + "\" (scheme and host in lower case, no " +
                  "default port, no leading zeros): give --allow-origin " + exact);
  }
  return std::string(origin);
}

Result<CommandLine> parse_command_line(int argc, const char* const* argv) {
  po::options_description options("Options");
  options.add_options()
      ("allow-origin", po::value<std::vector<std::string>>()->value_name("ORIGIN"),
       "admit cross-origin calls from this web origin (scheme://host[:port], exactly as the "
       "browser sends it); may be given several times; none given admits no origin")
      ("allow-user", po::value<std::vector<std::string>>()->value_name("NAME|UID"),
       "also serve the programs of this local user (a name or a uid); may be given several "
       "times; the service's own user and root are always served")
      ("allow-any-user",
       "serve every local user without checking who calls (unsafe on a machine shared with "
       "other users: they get the use of docker, so root)")
      ("help,h", "print this help and exit")
      ("version", "print the version and exit");

  po::variables_map values;
  try {
    // No positional arguments: a stray word is an error, not silently ignored.
    const po::positional_options_description none;
    po::store(po::command_line_parser(argc, argv).options(options).positional(none).run(),
              values);
    po::notify(values);
  } catch (const po::error& e) {
    return Failure{e.what(), FailureKind::kBadInput};
  }

  CommandLine result;
  if (values.count("help") != 0U) {
    std::ostringstream text;
    text << "Usage: nimbrel [--allow-origin ORIGIN]... [--allow-user NAME|UID]... "
            "[--allow-any-user]\n\n"
         << "Serves this machine's docker client to local front ends on " << frame::kHost << ":"
         << frame::kPort << ":\n"
         << "  POST /execute        runs a docker command line\n"
         << "  POST /docker-login   logs docker in to a registry\n"
         << "  GET  /terminal       runs a docker command on a terminal (WebSocket)\n"
         << "  GET  /openapi.json   describes these paths (OpenAPI 3.1)\n\n"
         << options;
    result.action = CommandLine::Action::kHelp;
    result.help_text = text.str();
    return result;
  }
  if (values.count("version") != 0U) {
    result.action = CommandLine::Action::kVersion;
    return result;
  }
  if (values.count("allow-origin") != 0U) {
    std::vector<std::string> repeated;
    for (const auto& origin : values["allow-origin"].as<std::vector<std::string>>()) {
      auto checked = check_origin(origin);
      if (!checked) return checked.failure();
      auto& listed = result.settings.allow_origins;
      if (std::find(listed.begin(), listed.end(), *checked) != listed.end()) {
        if (std::find(repeated.begin(), repeated.end(), *checked) == repeated.end()) {
          repeated.push_back(*checked);
        }
        continue;
      }
      listed.push_back(std::move(*checked));
    }
    if (!repeated.empty()) {
      std::string warning = "warning: --allow-origin given more than once for";
      for (const auto& origin : repeated) warning += " " + origin;
      result.warnings.push_back(std::move(warning) + " (each is listed once)");
    }
  }
  if (values.count("allow-user") != 0U) {
    for (const auto& user : values["allow-user"].as<std::vector<std::string>>()) {
      auto uid = resolve_user(user);
      if (!uid) return uid.failure();
      result.settings.allow_users.push_back(*uid);
    }
  }
  result.settings.allow_any_user = values.count("allow-any-user") != 0U;
  return result;
}

}  // namespace nimbrel::app
