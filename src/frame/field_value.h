#pragma once
// Reading the text of HTTP field values.

#include <string_view>

namespace nimbrel::frame {

// `text` without the spaces and tabs (HTTP's optional whitespace) at either
// end; empty when it holds nothing else.
inline std::string_view trim(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t";
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

}  // namespace nimbrel::frame
