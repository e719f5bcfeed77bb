#pragma once
// Splitting a command text into the argument vector of the docker child, by the
// quoting rules of the POSIX shell and nothing else: no expansion of any kind,
// no redirection, pipes, separators or comments. `;`, `|`, `&`, `$`, `*`, `~`
// and `#` are ordinary characters, so request data can never become a second
// command.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace nimbrel::docker_ops {

// Rules:
//  - words are separated by unquoted runs of space, tab, CR and LF;
//  - outside quotes a backslash makes the next byte ordinary, and a backslash
//    followed by LF is removed together with it;
//  - between single quotes every byte is ordinary up to the next single quote;
//  - between double quotes a backslash before `"`, `\`, `$` or a backquote
//    stands for that character, a backslash before LF is removed with it, and
//    every other backslash is ordinary;
//  - quotes are removed; a word made only of quotes is an empty word.
// On success, the words in order (possibly none). Fails, describing why, on a
// quote that is never closed or a backslash that ends the text.
Result<std::vector<std::string>> split_words(std::string_view text);

// One word as it stands in the text, for rewriting the text itself.
struct WordSpan {
  std::string word;      // the word after quote removal
  std::size_t begin;     // offset of its first byte in the text
  std::size_t end;       // one past its last byte, quotes included
};

// Like split_words, but never fails: an unclosed quote runs to the end of the
// text, and a final backslash is kept as an ordinary byte. Used where a text
// must be understood even when it will be refused.
std::vector<WordSpan> split_words_lenient(std::string_view text);

// The words of split_words_lenient one at a time, for a reader that needs
// only the first few of a long text: nothing is read past the word returned.
// REQUIRES: the text outlives the reader.
class LenientWordReader {
 public:
  explicit LenientWordReader(std::string_view text) : text_(text) {}
  // The next word, or nullopt once the text holds no more.
  std::optional<WordSpan> next();

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace nimbrel::docker_ops
