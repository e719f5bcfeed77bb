#include "docker_ops/terminal_messages.h"

#include <string>

#include "frame/request_body.h"

namespace nimbrel::docker_ops {
namespace {

Result<unsigned short> window_side(const boost::json::object& message, std::string_view name) {
  const std::string wrong =
      std::string(name) + " must be a whole number from 1 to " + std::to_string(kMaxWindowSide);
  const boost::json::value* value = message.if_contains(name);
  if (value == nullptr) {
    return Failure{std::string(name) + " is missing; " + wrong, FailureKind::kBadInput};
  }
  // The parser reads a whole number as int64 unless it is past INT64_MAX.
  if (!value->is_int64()) return Failure{wrong, FailureKind::kBadInput};
  const std::int64_t side = value->get_int64();
  if (side < 1 || side > static_cast<std::int64_t>(kMaxWindowSide)) {
    return Failure{wrong, FailureKind::kBadInput};
  }
  return static_cast<unsigned short>(side);
}

}  // namespace

Result<boost::json::object> parse_first_message(std::string_view text) {
  return frame::read_json_object(text);
}

Result<WindowSize> window_size_of(const boost::json::object& message) {
  auto cols = window_side(message, "cols");
  if (!cols) return cols.failure();
  auto rows = window_side(message, "rows");
  if (!rows) return rows.failure();
  return WindowSize{*cols, *rows};
}

Result<WindowSize> parse_resize(std::string_view text) {
  auto message = frame::read_json_object(text);
  if (!message) return message.failure();
  const boost::json::value* resize = message->if_contains("resize");
  if (resize == nullptr || !resize->is_object()) {
    return Failure{R"(a text message must be {"resize": {"cols": N, "rows": N}})", FailureKind::kBadInput};
  }
  return window_size_of(resize->get_object());
}

}  // namespace nimbrel::docker_ops
