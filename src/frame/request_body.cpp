/*
 * Turns a request body into a JSON object, or into a kBadInput Failure that says which check it
 * failed: empty, not valid JSON, or not an object.
 */
#include "frame/request_body.h"

#include <boost/json/parser.hpp>

namespace nimbrel::frame {

Result<boost::json::object> read_json_object(std::string_view body) {
  if (body.empty()) {
    return Failure{"the request body is empty; a JSON object was expected", FailureKind::kBadInput};
  }

  boost::json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  boost::json::parser parser({}, options);
  boost::json::error_code ec;
  // write() takes one complete JSON text and fails on trailing bytes.
  parser.write(body.data(), body.size(), ec);
  if (ec) return Failure{"the request body is not valid JSON: " + ec.message(), FailureKind::kBadInput};

  boost::json::value value = parser.release();
  if (!value.is_object()) {
    return Failure{"the request body must be a JSON object", FailureKind::kBadInput};
  }
  // as_object() gives a reference into the local `value`; the move takes its contents over instead
  // of copying them.
  return std::move(value.as_object());
}

}  // namespace nimbrel::frame
