#include "docker_ops/words.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace nimbrel::docker_ops {
namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_escapable_in_double_quotes(char c) {
  return c == '"' || c == '\\' || c == '$' || c == '`';
}

// The bytes that end a run of ordinary bytes outside quotes.
constexpr std::array<bool, 256> kUnquotedStops = [] {
  std::array<bool, 256> stops{};
  for (const char c : {' ', '\t', '\r', '\n', '\\', '\'', '"'}) {
    stops[static_cast<unsigned char>(c)] = true;
  }
  return stops;
}();

// The bytes that end a run of ordinary bytes between double quotes.
constexpr std::array<bool, 256> kDoubleQuotedStops = [] {
  std::array<bool, 256> stops{};
  for (const char c : {'\\', '"'}) stops[static_cast<unsigned char>(c)] = true;
  return stops;
}();

// The first position from `at` on that holds a stop, or the text's size.
std::size_t run_end(std::string_view text, std::size_t at, const std::array<bool, 256>& stops) {
  while (at < text.size() && !stops[static_cast<unsigned char>(text[at])]) ++at;
  return at;
}

// 0x80 in each byte of `x` that is zero, 0 elsewhere.
std::uint64_t zero_bytes(std::uint64_t x) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// 0x80 in each byte of `x` that is a separator, 0 elsewhere.
std::uint64_t separator_bytes(std::uint64_t x) {
  constexpr std::uint64_t kEach = 0x0101010101010101ULL;
  return zero_bytes(x ^ (kEach * ' ')) | zero_bytes(x ^ (kEach * '\t')) |
         zero_bytes(x ^ (kEach * '\r')) | zero_bytes(x ^ (kEach * '\n'));
}

// At least as many as the words `text` splits into: the bytes that are not
// separators and follow a separator or the start. Every word begins at or
// after the first such byte behind the separator that ended the word before.
// Counted eight bytes at a time.
std::size_t most_words(std::string_view text) {
  std::size_t count = 0;
  // 0x80 when the byte before the next is a separator (or the start).
  std::uint64_t separator_before = 0x80;
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t block;
      std::memcpy(&block, text.data() + i, sizeof block);
      const std::uint64_t separators = separator_bytes(block);
      const std::uint64_t before = (separators << 8) | separator_before;
      // The flags shifted to the bottom of each byte, summed into the top one
      // (at most 8, so no byte overflows).
      const std::uint64_t starts = (before & ~separators & 0x8080808080808080ULL) >> 7;
      count += static_cast<std::size_t>((starts * 0x0101010101010101ULL) >> 56);
      separator_before = separators >> 56;
    }
  }
  for (; i < text.size(); ++i) {
    const bool separator = is_separator(text[i]);
    count += separator_before != 0 && !separator ? 1 : 0;
    separator_before = separator ? 0x80 : 0;
  }
  return count;
}

enum class Mode { kStrict, kLenient };

// The one scanner behind every entry point, one word per call. In strict
// mode it stops at the first fault; in lenient mode it reads an unclosed
// quote to the end of the text and keeps a final backslash as an ordinary
// byte. Runs of ordinary bytes are appended whole; each step reads what
// starts at at_ and moves past it.
class Scanner {
 public:
  Scanner(std::string_view text, Mode mode, std::size_t at = 0)
      : text_(text), mode_(mode), at_(at) {}

  // Appends the next word to `word` (given empty) and returns true; false at
  // the end of the text or at a fault (failure() then says which).
  bool next(std::string& word) {
    // Separators and line continuations neither start nor end a word.
    for (;;) {
      if (at_ == text_.size()) return false;
      if (is_separator(text_[at_])) {
        ++at_;
      } else if (text_[at_] == '\\' && at_ + 1 < text_.size() && text_[at_ + 1] == '\n') {
        at_ += 2;
      } else {
        break;
      }
    }
    begin_ = at_;
    while (at_ < text_.size()) {
      const std::size_t ordinary_end = run_end(text_, at_, kUnquotedStops);
      word.append(text_.data() + at_, ordinary_end - at_);
      at_ = ordinary_end;
      if (at_ == text_.size() || is_separator(text_[at_])) break;
      const char c = text_[at_];
      const bool ok = c == '\\'   ? backslash(word)
                      : c == '\'' ? single_quoted(word)
                                  : double_quoted(word);
      if (!ok) return false;
    }
    return true;
  }

  // Where the last word read begins, and one past its end (quotes included).
  std::size_t begin() const { return begin_; }
  std::size_t end() const { return at_; }
  const char* failure() const { return failure_; }

 private:
  // Outside quotes: the next byte is ordinary, and a line continuation is
  // gone.
  bool backslash(std::string& word) {
    if (at_ + 1 == text_.size()) {
      if (mode_ == Mode::kStrict) return fail("backslash at end of command");
      word += '\\';
      ++at_;
    } else if (text_[at_ + 1] == '\n') {
      at_ += 2;
    } else {
      word += text_[at_ + 1];
      at_ += 2;
    }
    return true;
  }

  bool single_quoted(std::string& word) {
    const std::size_t close = text_.find('\'', at_ + 1);
    if (close == std::string_view::npos) {
      if (mode_ == Mode::kStrict) return fail("unclosed single quote");
      word.append(text_.substr(at_ + 1));
      at_ = text_.size();
    } else {
      word.append(text_.substr(at_ + 1, close - at_ - 1));
      at_ = close + 1;
    }
    return true;
  }

  bool double_quoted(std::string& word) {
    ++at_;
    while (at_ < text_.size()) {
      const std::size_t ordinary_end = run_end(text_, at_, kDoubleQuotedStops);
      word.append(text_.data() + at_, ordinary_end - at_);
      at_ = ordinary_end;
      if (at_ == text_.size()) break;
      if (text_[at_] == '"') {
        ++at_;
        return true;
      }
      if (at_ + 1 < text_.size()) {
        const char next = text_[at_ + 1];
        if (next == '\n') {
          at_ += 2;
          continue;
        }
        if (is_escapable_in_double_quotes(next)) {
          word += next;
          at_ += 2;
          continue;
        }
      }
      word += '\\';
      ++at_;
    }
    return mode_ == Mode::kStrict ? fail("unclosed double quote") : true;
  }

  bool fail(const char* why) {
    failure_ = why;
    return false;
  }

  std::string_view text_;
  Mode mode_;
  std::size_t at_;
  std::size_t begin_ = 0;
  const char* failure_ = nullptr;
};

}  // namespace

Result<std::vector<std::string>> split_words(std::string_view text) {
  Scanner scanner(text, Mode::kStrict);
  std::vector<std::string> words;
  // Room for one more than there can be, so the words are built in place
  // and never moved.
  words.reserve(most_words(text) + 1);
  for (;;) {
    if (!scanner.next(words.emplace_back())) break;
  }
  words.pop_back();
  if (scanner.failure() != nullptr) return Failure{scanner.failure(), FailureKind::kBadInput};
  return words;
}

std::vector<WordSpan> split_words_lenient(std::string_view text) {
  std::vector<WordSpan> spans;
  LenientWordReader reader(text);
  while (auto span = reader.next()) spans.push_back(std::move(*span));
  return spans;
}

std::optional<WordSpan> LenientWordReader::next() {
  Scanner scanner(text_, Mode::kLenient, at_);
  std::string word;
  const bool read = scanner.next(word);
  at_ = scanner.end();
  if (!read) return std::nullopt;
  return WordSpan{std::move(word), scanner.begin(), scanner.end()};
}

}  // namespace nimbrel::docker_ops
