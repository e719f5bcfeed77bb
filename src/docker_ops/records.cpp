#include "docker_ops/records.h"

#include "frame/json_members.h"

namespace nimbrel::docker_ops {

std::vector<std::string> command_outcome_record(const OutcomeClass& outcome, int returncode,
                                                std::vector<std::string> stdout_json,
                                                std::vector<std::string> stderr_json) {
  return frame::JsonMembers()
      .boolean("success", outcome.success)
      .escaped_text("stdout", std::move(stdout_json))
      .escaped_text("stderr", std::move(stderr_json))
      .text("type", outcome.type)
      .text("message", outcome.message)
      .integer("returncode", returncode)
      .close();
}

std::vector<std::string> short_outcome_record(const OutcomeClass& outcome, int returncode,
                                              std::string_view after) {
  return frame::JsonMembers()
      .boolean("success", outcome.success)
      .text("type", outcome.type)
      .text("message", outcome.message)
      .integer("returncode", returncode)
      .close(after);
}

std::vector<std::string> login_outcome_record(const OutcomeClass& outcome, int returncode,
                                              std::vector<std::string> stdout_json,
                                              std::vector<std::string> stderr_json) {
  return frame::JsonMembers()
      .boolean("success", outcome.success)
      .text("type", outcome.type)
      .text("message", outcome.message)
      .escaped_text("stdout", std::move(stdout_json))
      .escaped_text("stderr", std::move(stderr_json))
      .integer("returncode", returncode)
      .close();
}

frame::Reply login_refusal(frame::http::status status, std::string_view text) {
  return frame::json_reply({{"success", false}, {"type", "error"}, {"message", text}}, status);
}

frame::Reply error_reply(frame::http::status status, std::string_view text) {
  return frame::json_reply({{"error", text}}, status);
}

std::string error_record(std::string_view text) {
  return joined(error_reply(frame::http::status::ok, text).body);
}

std::string detail_record(std::string_view text) {
  return joined(frame::detail_reply(frame::http::status::bad_request, text).body);
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string text;
  for (const auto& piece : pieces) text += piece;
  return text;
}

}  // namespace nimbrel::docker_ops
