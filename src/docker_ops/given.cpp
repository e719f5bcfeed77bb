#include "docker_ops/given.h"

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
    case boost::json::kind::double_:
      // -0.0 compares equal to 0.0, so both count as zero.
      return value->get_double() != 0.0;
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
