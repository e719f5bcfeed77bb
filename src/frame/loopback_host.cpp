#include "frame/loopback_host.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cctype>

namespace beast = boost::beast;

namespace nimbrel::frame {
namespace {

bool is_label_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

// Names under .localhost always resolve to loopback; each label must be
// something a name can hold, so "..localhost" or ".localhost" are refused.
bool is_localhost_subdomain(std::string_view name) {
  constexpr std::string_view kSuffix = ".localhost";
  if (name.size() <= kSuffix.size() ||
      !beast::iequals(name.substr(name.size() - kSuffix.size()), kSuffix)) {
    return false;
  }
  std::string_view labels = name.substr(0, name.size() - kSuffix.size());
  for (;;) {
    const auto dot = labels.find('.');
    const std::string_view label = labels.substr(0, dot);
    if (label.empty() || !std::all_of(label.begin(), label.end(), is_label_char)) return false;
    if (dot == std::string_view::npos) return true;
    labels.remove_prefix(dot + 1);
  }
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  const auto colon = host.rfind(':');
  const auto bracket = host.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    const std::string_view port = host.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
      return false;
    }
    name = host.substr(0, colon);
  }
  return name == "127.0.0.1" || name == "[::1]" || beast::iequals(name, "localhost") ||
         is_localhost_subdomain(name);
}

}  // namespace nimbrel::frame
