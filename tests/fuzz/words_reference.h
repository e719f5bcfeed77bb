#pragma once
// The word splitter and the console line's masking and escaping as they were
// written first, one byte at a time: the reference the fuzz target holds the
// faster code to. Byte for byte the same words, spans, failures and lines.

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docker_ops/words.h"
#include "util/result.h"
#include "util/utf8.h"

namespace nimbrel::fuzz::reference {

using docker_ops::WordSpan;

namespace detail {

inline bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline bool is_escapable_in_double_quotes(char c) {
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

}  // namespace detail

inline Result<std::vector<std::string>> split_words(std::string_view text) {
  detail::Split split = detail::Scanner(text, detail::Mode::kStrict).run();
  if (split.failure) return Failure{std::move(*split.failure), FailureKind::kBadInput};
  std::vector<std::string> words;
  words.reserve(split.spans.size());
  for (WordSpan& span : split.spans) words.push_back(std::move(span.word));
  return words;
}

inline std::vector<WordSpan> split_words_lenient(std::string_view text) {
  return detail::Scanner(text, detail::Mode::kLenient).run().spans;
}

namespace detail {

inline constexpr std::string_view kPrefix = "Comando recibido:  ";
inline constexpr std::string_view kMask = "***";

// docker's global options that take their value from the next word when it is
// not attached (`--config DIR`, `-H HOST`, but `--config=DIR`, `-HHOST`).
inline bool is_global_long_option_with_value(std::string_view word) {
  return word == "--config" || word == "--context" || word == "--host" ||
         word == "--log-level" || word == "--tlscacert" || word == "--tlscert" ||
         word == "--tlskey";
}

inline bool is_global_short_option_with_value(char letter) {
  return letter == 'c' || letter == 'H' || letter == 'l';
}

// How many words the global option at `word` occupies: 1, or 2 when its
// value is the next word. Short options may be grouped, as in `-Dl debug`.
inline std::size_t global_option_width(std::string_view word) {
  if (word.starts_with("--")) return is_global_long_option_with_value(word) ? 2 : 1;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (is_global_short_option_with_value(word[i])) return i + 1 == word.size() ? 2 : 1;
  }
  return 1;
}

// A stretch of the text to show differently.
struct Replacement {
  std::size_t begin;
  std::size_t end;
  std::string_view shown;
};

// Where `text` holds a login password, in order. A password word is shown as
// the mask; a word with the password attached (`-pV`, `--password=V`) as its
// option and the mask, whatever quoting it was written with.
inline std::vector<Replacement> password_replacements(std::string_view text) {
  std::vector<Replacement> replacements;
  const std::vector<WordSpan> spans = split_words_lenient(text);
  if (spans.empty() || spans[0].word != "docker") return replacements;

  std::size_t i = 1;
  while (i < spans.size()) {
    const std::string& word = spans[i].word;
    if (word == "--") return replacements;
    if (word.size() < 2 || word[0] != '-') break;
    i += global_option_width(word);
  }
  if (i >= spans.size() || spans[i].word != "login") return replacements;

  for (std::size_t j = i + 1; j < spans.size(); ++j) {
    const WordSpan& span = spans[j];
    const std::string_view word = span.word;
    if (word == "--") break;
    if (word == "-p" || word == "--password") {
      if (j + 1 < spans.size()) {
        replacements.push_back({spans[j + 1].begin, spans[j + 1].end, kMask});
        ++j;
      }
    } else if (word.starts_with("--password=")) {
      replacements.push_back({span.begin, span.end, "--password=***"});
    } else if (word.starts_with("-p")) {
      replacements.push_back({span.begin, span.end, "-p***"});
    }
  }
  return replacements;
}

inline void append_hex_escape(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

// Writes C0, DEL and C1 control characters as visible escapes. A byte that
// is not part of valid UTF-8 (not expected: request bodies are validated) is
// escaped the same way, so that nothing raw reaches the terminal.
inline std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '\n') {
      out += "\\n";
      ++i;
      continue;
    }
    if (c == '\r') {
      out += "\\r";
      ++i;
      continue;
    }
    if (c == '\t') {
      out += "\\t";
      ++i;
      continue;
    }
    if (c < 0x80) {
      append_hex_escape(out, c);
      ++i;
      continue;
    }
    const utf8::Sequence sequence = utf8::first_sequence(text.substr(i));
    if (sequence.kind != utf8::Sequence::Kind::kValid) {
      append_hex_escape(out, c);
      ++i;
      continue;
    }
    const std::size_t length = sequence.length;
    const char32_t code_point = utf8::decode(text.substr(i), length);
    if (code_point >= 0x80 && code_point <= 0x9F) {
      append_hex_escape(out, static_cast<unsigned>(code_point));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace detail

inline std::string mask_login_password(std::string_view text) {
  // Split what would be run: the command is trimmed before it is split, so a
  // leading no-break space must not hide the word docker from the mask.
  const std::string_view trimmed = utf8::trim_white_space(text);
  const auto offset = static_cast<std::size_t>(trimmed.data() - text.data());
  const auto replacements = detail::password_replacements(trimmed);
  if (replacements.empty()) return std::string(text);

  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& [begin, end, shown] : replacements) {
    out.append(text.substr(copied, offset + begin - copied));
    out.append(shown);
    copied = offset + end;
  }
  out.append(text.substr(copied));
  return out;
}

inline std::string console_line(const boost::json::value* command) {
  std::string shown;
  if (command == nullptr) {
    shown = "null";
  } else if (const boost::json::string* text = command->if_string()) {
    shown = detail::escape_controls(mask_login_password(std::string_view(text->data(), text->size())));
  } else {
    // JSON escapes C0 controls but not DEL or C1, hence the second pass.
    shown = detail::escape_controls(boost::json::serialize(*command));
  }
  std::string line;
  line.reserve(detail::kPrefix.size() + shown.size() + 1);
  line.append(detail::kPrefix);
  line.append(shown);
  line += '\n';
  return line;
}

}  // namespace nimbrel::fuzz::reference
