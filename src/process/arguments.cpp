/*
 * Rejects words with an embedded NUL before storing them, then exposes the stored strings as C
 * pointers without copying characters.
 */
#include "process/arguments.h"

namespace nimbrel::process {

Result<Arguments> Arguments::make(std::vector<std::string> words) {
  for (const auto& word : words) {
    if (word.find('\0') != std::string::npos) {
      return Failure{std::string(kNulArgument), FailureKind::kBadInput};
    }
  }
  return Arguments(std::move(words));
}

std::vector<char*> Arguments::exec_vector() const {
  std::vector<char*> args;
  args.reserve(words_.size() + 1);
  // The cast only satisfies execve's parameter type; execve does not modify these strings.
  for (const auto& word : words_) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  return args;
}

}  // namespace nimbrel::process
