#include "docker_ops/command_check.h"

#include <new>

#include "docker_ops/given.h"
#include "docker_ops/words.h"
#include "util/utf8.h"

namespace nimbrel::docker_ops {
namespace {

CheckedCommand refused(CommandRefusal why, std::string_view text) {
  return {{}, why, std::string(text)};
}

}  // namespace

CheckedCommand check_command(const boost::json::value* command) {
  if (!is_given(command)) return refused(CommandRefusal::kMissing, kNoCommand);
  if (!command->is_string()) {
    return refused(CommandRefusal::kNotText, "textoComando must be a text");
  }
  const boost::json::string& text = command->get_string();
  const std::string_view trimmed =
      utf8::trim_white_space(std::string_view(text.data(), text.size()));
  if (!trimmed.starts_with(kDocker)) return refused(CommandRefusal::kNotDocker, kDockerOnly);
  try {
    auto words = split_words(trimmed);
    if (!words) return refused(CommandRefusal::kUnsplittable, words.error());
    if (words->empty() || words->front() != kDocker) {
      return refused(CommandRefusal::kNotDocker, kDockerOnly);
    }
    auto arguments = process::Arguments::make(std::move(*words));
    if (!arguments) return refused(CommandRefusal::kUnpassable, arguments.error());
    return {std::move(*arguments), std::nullopt, {}};
  } catch (const std::bad_alloc&) {
    return refused(CommandRefusal::kUnpassable, "out of memory while splitting the command");
  }
}

Result<process::Arguments> docker_command(std::vector<std::string> words) {
  words.insert(words.begin(), std::string(kDocker));
  return process::Arguments::make(std::move(words));
}

}  // namespace nimbrel::docker_ops
