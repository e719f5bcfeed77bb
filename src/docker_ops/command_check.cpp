#include "docker_ops/command_check.h"

#include <new>

#include "docker_ops/given.h"
#include "docker_ops/spawn_posix.h"
#include "docker_ops/words.h"
#include "util/utf8.h"

namespace nimbrel::docker_ops {
namespace {

CheckedCommand refused(CommandRefusal::Kind kind, std::string_view text) {
  return {{}, CommandRefusal{kind, std::string(text)}};
}

}  // namespace

CheckedCommand check_command(const boost::json::value* command) {
  using Kind = CommandRefusal::Kind;
  if (!is_given(command)) return refused(Kind::kNotGiven, kNoCommand);
  if (!command->is_string()) return refused(Kind::kNotText, "textoComando must be a text");
  const boost::json::string& text = command->get_string();
  const std::string_view trimmed =
      utf8::trim_white_space(std::string_view(text.data(), text.size()));
  if (!trimmed.starts_with("docker")) return refused(Kind::kNotDocker, kDockerOnly);
  try {
    auto words = split_words(trimmed);
    if (!words) return refused(Kind::kCannotSplit, words.error());
    if (words->empty() || words->front() != "docker") return refused(Kind::kNotDocker, kDockerOnly);
    if (auto bad = unpassable_argument(*words)) return refused(Kind::kCannotSplit, *bad);
    words->erase(words->begin());
    return {std::move(*words), std::nullopt};
  } catch (const std::bad_alloc&) {
    return refused(Kind::kCannotSplit, "out of memory while splitting the command");
  }
}

}  // namespace nimbrel::docker_ops
