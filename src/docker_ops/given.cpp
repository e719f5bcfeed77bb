#include "docker_ops/given.h"

#include <cmath>

namespace nimbrel::docker_ops {

bool is_given(const boost::json::value* value) {
  if (value == nullptr) return false;
  switch (value->kind()) {
    case boost::json::kind::null:
      return false;
    case boost::json::kind::bool_:
      return value->get_bool();
    case boost::json::kind::int64:
      return value->get_int64() != 0;
    case boost::json::kind::uint64:
      return value->get_uint64() != 0;
    case boost::json::kind::double_: {
      // -0.0 compares equal to 0.0, so both count as zero. JSON has no NaN;
      // the parser yields one only for a zero with a huge exponent (0e999),
      // which is a zero too.
      const double number = value->get_double();
      return number != 0.0 && !std::isnan(number);
    }
    case boost::json::kind::string:
      return !value->get_string().empty();
    case boost::json::kind::array:
      return !value->get_array().empty();
    case boost::json::kind::object:
      return !value->get_object().empty();
  }
  return false;
}

}  // namespace nimbrel::docker_ops
