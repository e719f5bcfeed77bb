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
// text and keeps a final backslash as an ordinary byte. Each step reads what
// starts at at_ and moves past it.
class Scanner {
 public:
  Scanner(std::string_view text, Mode mode) : text_(text), mode_(mode) {}

  Split run() && {
    while (at_ < text_.size() && !split_.failure) {
      const char c = text_[at_];
      if (is_separator(c)) {
        end_word();
        ++at_;
      } else if (c == '\\') {
        backslash();
      } else if (c == '\'') {
        single_quoted();
      } else if (c == '"') {
        double_quoted();
      } else {
        start_word();
        word_.word += c;
        ++at_;
      }
    }
    if (!split_.failure) end_word();
    return std::move(split_);
  }

 private:
  // Outside quotes: the next byte is ordinary, and a line continuation is
  // gone, neither starting nor ending a word.
  void backslash() {
    if (at_ + 1 == text_.size()) {
      if (mode_ == Mode::kStrict) return fail("backslash at end of command");
      start_word();
      word_.word += '\\';
      ++at_;
    } else if (text_[at_ + 1] == '\n') {
      at_ += 2;
    } else {
      start_word();
      word_.word += text_[at_ + 1];
      at_ += 2;
    }
  }

  void single_quoted() {
    start_word();
    const std::size_t close = text_.find('\'', at_ + 1);
    if (close == std::string_view::npos) {
      if (mode_ == Mode::kStrict) return fail("unclosed single quote");
      word_.word.append(text_.substr(at_ + 1));
      at_ = text_.size();
    } else {
      word_.word.append(text_.substr(at_ + 1, close - at_ - 1));
      at_ = close + 1;
    }
  }

  void double_quoted() {
    start_word();
    for (++at_; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return;
      }
      if (c == '\\' && at_ + 1 < text_.size()) {
        const char next = text_[at_ + 1];
        if (next == '\n') {
          ++at_;
          continue;
        }
        if (is_escapable_in_double_quotes(next)) {
          word_.word += next;
          ++at_;
          continue;
        }
      }
      word_.word += c;
    }
    if (mode_ == Mode::kStrict) fail("unclosed double quote");
  }

  void start_word() {
    if (in_word_) return;
    in_word_ = true;
    word_ = WordSpan{{}, at_, 0};
  }
  void end_word() {
    if (!in_word_) return;
    word_.end = at_;
    split_.spans.push_back(std::move(word_));
    in_word_ = false;
  }
  void fail(const char* why) { split_.failure = why; }

  std::string_view text_;
  Mode mode_;
  std::size_t at_ = 0;
  WordSpan word_{{}, 0, 0};
  bool in_word_ = false;
  Split split_;
};

}  // namespace

Result<std::vector<std::string>> split_words(std::string_view text) {
  Split split = Scanner(text, Mode::kStrict).run();
  if (split.failure) return Failure{std::move(*split.failure), FailureKind::kBadInput};
  std::vector<std::string> words;
  words.reserve(split.spans.size());
  for (WordSpan& span : split.spans) words.push_back(std::move(span.word));
  return words;
}

std::vector<WordSpan> split_words_lenient(std::string_view text) {
  return Scanner(text, Mode::kLenient).run().spans;
}

}  // namespace nimbrel::docker_ops
