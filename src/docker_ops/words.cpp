#include "docker_ops/words.h"

#include <optional>

namespace nimbrel::docker_ops {
namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_escapable_in_double_quotes(char c) {
  return c == '"' || c == '\\' || c == '$' || c == '`';
}

enum class Mode { kStrict, kLenient };

struct Split {
  std::vector<WordSpan> spans;
  std::optional<std::string> failure;
};

// The one scanner behind both entry points. In strict mode it stops at the
// first fault; in lenient mode it reads an unclosed quote to the end of the
// text and keeps a final backslash as an ordinary byte.
Split scan(std::string_view text, Mode mode) {
  Split split;
  WordSpan current{{}, 0, 0};
  bool in_word = false;
  const std::size_t size = text.size();

  auto start_word = [&](std::size_t at) {
    if (!in_word) {
      in_word = true;
      current.word.clear();
      current.begin = at;
    }
  };
  auto end_word = [&](std::size_t at) {
    if (in_word) {
      current.end = at;
      split.spans.push_back(std::move(current));
      current = WordSpan{{}, 0, 0};
      in_word = false;
    }
  };
  auto fail = [&](const char* why) {
    split.failure = why;
    return split;
  };

  std::size_t i = 0;
  while (i < size) {
    const char c = text[i];
    if (is_separator(c)) {
      end_word(i);
      ++i;
    } else if (c == '\\') {
      if (i + 1 == size) {
        if (mode == Mode::kStrict) return fail("backslash at end of command");
        start_word(i);
        current.word += '\\';
        ++i;
      } else if (text[i + 1] == '\n') {
        // A line continuation: gone, and it neither starts nor ends a word.
        i += 2;
      } else {
        start_word(i);
        current.word += text[i + 1];
        i += 2;
      }
    } else if (c == '\'') {
      start_word(i);
      const std::size_t close = text.find('\'', i + 1);
      if (close == std::string_view::npos) {
        if (mode == Mode::kStrict) return fail("unclosed single quote");
        current.word.append(text.substr(i + 1));
        i = size;
      } else {
        current.word.append(text.substr(i + 1, close - i - 1));
        i = close + 1;
      }
    } else if (c == '"') {
      start_word(i);
      ++i;
      bool closed = false;
      while (i < size) {
        const char d = text[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < size) {
          const char next = text[i + 1];
          if (next == '\n') {
            i += 2;
            continue;
          }
          if (is_escapable_in_double_quotes(next)) {
            current.word += next;
            i += 2;
            continue;
          }
        }
        current.word += d;
        ++i;
      }
      if (!closed && mode == Mode::kStrict) return fail("unclosed double quote");
    } else {
      start_word(i);
      current.word += c;
      ++i;
    }
  }
  end_word(size);
  return split;
}

}  // namespace

Result<std::vector<std::string>> split_words(std::string_view text) {
  Split split = scan(text, Mode::kStrict);
  if (split.failure) return Failure{std::move(*split.failure)};
  std::vector<std::string> words;
  words.reserve(split.spans.size());
  for (WordSpan& span : split.spans) words.push_back(std::move(span.word));
  return words;
}

std::vector<WordSpan> split_words_lenient(std::string_view text) {
  return scan(text, Mode::kLenient).spans;
}

}  // namespace nimbrel::docker_ops
