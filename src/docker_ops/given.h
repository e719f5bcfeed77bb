#pragma once
// Whether a request member counts as supplied.

#include <boost/json/value.hpp>

namespace nimbrel::docker_ops {

// A member is given when it is present (value != nullptr) and is none of:
// null, false, a number equal to zero (0, 0.0 and -0.0 alike), the empty
// text, the empty array or the empty object. A given member may still be of
// the wrong kind; callers check that themselves.
bool is_given(const boost::json::value* value);

}  // namespace nimbrel::docker_ops
