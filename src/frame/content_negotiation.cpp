#include "frame/content_negotiation.h"

#include <boost/beast/core/string.hpp>
#include <optional>

#include "frame/field_value.h"

namespace beast = boost::beast;

namespace nimbrel::frame {
namespace {

// Splits `text` at each `separator` that is outside a quoted string (where a
// backslash quotes the next character).
std::vector<std::string_view> split_outside_quotes(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == separator) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

// A qvalue in thousandths: "0" to "1" with at most three decimals.
std::optional<int> parse_weight(std::string_view text) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int weight = (text[0] - '0') * 1000;
  if (text.size() == 1) return weight;
  if (text[1] != '.' || text.size() > 5) return std::nullopt;
  int scale = 100;
  for (const char c : text.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    weight += (c - '0') * scale;
    scale /= 10;
  }
  if (weight > 1000) return std::nullopt;
  return weight;
}

struct MediaRange {
  std::string_view type;
  int weight = 1000;
};

// nullopt for an entry to ignore: empty, or with a weight that is no qvalue.
std::optional<MediaRange> parse_range(std::string_view entry) {
  const std::vector<std::string_view> parts = split_outside_quotes(entry, ';');
  MediaRange range{trim(parts[0])};
  if (range.type.empty()) return std::nullopt;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view parameter = trim(parts[i]);
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos) continue;
    if (!beast::iequals(trim(parameter.substr(0, equals)), "q")) continue;
    const auto weight = parse_weight(trim(parameter.substr(equals + 1)));
    if (!weight) return std::nullopt;
    range.weight = *weight;
    break;  // what follows the weight are extensions
  }
  return range;
}

bool covers(std::string_view range, std::string_view type) {
  if (range == "*/*") return true;
  const std::string_view family = type.substr(0, type.find('/') + 1);
  if (range.size() == family.size() + 1 && range.ends_with('*') &&
      beast::iequals(range.substr(0, family.size()), family)) {
    return true;
  }
  return beast::iequals(range, type);
}

}  // namespace

bool prefers_named(const std::vector<std::string_view>& accept_values, std::string_view wanted,
                   std::string_view usual) {
  std::optional<int> wanted_weight;
  int usual_weight = 0;
  for (const std::string_view value : accept_values) {
    for (const std::string_view entry : split_outside_quotes(value, ',')) {
      const auto range = parse_range(entry);
      if (!range) continue;
      if (beast::iequals(range->type, wanted)) {
        // Named twice: the first counts, as for any repeated preference.
        if (!wanted_weight) wanted_weight = range->weight;
      } else if (covers(range->type, usual)) {
        usual_weight = std::max(usual_weight, range->weight);
      }
    }
  }
  return wanted_weight && *wanted_weight > 0 && *wanted_weight >= usual_weight;
}

}  // namespace nimbrel::frame
