#include "docker_ops/command_check.h"

#include <new>

#include "docker_ops/given.h"
#include "docker_ops/spawn_posix.h"
#include "docker_ops/words.h"
#include "util/utf8.h"

namespace nimbrel::docker_ops {
namespace {

using frame::http::status;

CheckedCommand refused(frame::WholeReply reply) { return {{}, std::move(reply)}; }

CheckedCommand error_record(status code, std::string_view text) {
  return refused(frame::json_reply({{"error", text}}, code));
}

}  // namespace

CheckedCommand check_command(const boost::json::value* command) {
  if (!is_given(command)) return error_record(status::bad_request, kNoCommand);
  if (!command->is_string())
    return refused(frame::generic_failure("textoComando must be a text"));
  const boost::json::string& text = command->get_string();
  const std::string_view trimmed =
      utf8::trim_white_space(std::string_view(text.data(), text.size()));
  if (!trimmed.starts_with("docker")) return error_record(status::forbidden, kDockerOnly);
  try {
    auto words = split_words(trimmed);
    if (!words) return error_record(status::internal_server_error, words.error());
    if (words->empty() || words->front() != "docker") {
      return error_record(status::forbidden, kDockerOnly);
    }
    if (auto bad = unpassable_argument(*words)) {
      return error_record(status::internal_server_error, *bad);
    }
    words->erase(words->begin());
    return {std::move(*words), std::nullopt};
  } catch (const std::bad_alloc&) {
    return error_record(status::internal_server_error, "out of memory while splitting the command");
  }
}

}  // namespace nimbrel::docker_ops
