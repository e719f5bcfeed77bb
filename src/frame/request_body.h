#pragma once
// Reading a request body as a JSON object, for routes whose request is one.

#include <boost/json/object.hpp>
#include <string_view>

#include "util/result.h"

namespace nimbrel::frame {

// Deeper nesting than this is refused rather than parsed: no real request
// nests at all, and the bound keeps a hostile body from costing stack.
inline constexpr std::size_t kMaxJsonDepth = 32;

// Parses `body` as one JSON text that must be an object. Fails, saying why,
// on an empty body, invalid JSON (including invalid UTF-8 in the text),
// nesting deeper than kMaxJsonDepth, or a JSON value that is not an object.
// A member named twice keeps its last value.
Result<boost::json::object> read_json_object(std::string_view body);

}  // namespace nimbrel::frame
