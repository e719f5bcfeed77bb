#pragma once
// A program's argument vector that can be passed to it: a program argument
// ends at its first NUL, so one holding a NUL would silently run a different
// command than the one asked for. Every start of a child takes one, so the
// check is made once, where the vector is made.

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace nimbrel::process {

inline constexpr std::string_view kNulArgument =
    "an argument contains a NUL character, which no program argument can hold";

class Arguments {
 public:
  // `words`, the program's name first. Fails (kBadInput, kNulArgument) when
  // a word holds a NUL character. REQUIRES: !words.empty().
  static Result<Arguments> make(std::vector<std::string> words);

  const std::vector<std::string>& words() const { return words_; }
  const std::string& program() const { return words_.front(); }
  // The NULL-ended vector execve takes; it points into this object.
  std::vector<char*> exec_vector() const;

 private:
  explicit Arguments(std::vector<std::string> words) : words_(std::move(words)) {}
  std::vector<std::string> words_;
};

}  // namespace nimbrel::process
