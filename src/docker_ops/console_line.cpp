#include "docker_ops/console_line.h"

#include <boost/json/serialize.hpp>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "docker_ops/words.h"
#include "util/utf8.h"

namespace nimbrel::docker_ops {
namespace {

constexpr std::string_view kPrefix = "Comando recibido:  ";
constexpr std::string_view kMask = "***";

// docker's global options that take their value from the next word when it is
// not attached (`--config DIR`, `-H HOST`, but `--config=DIR`, `-HHOST`).
bool is_global_long_option_with_value(std::string_view word) {
  return word == "--config" || word == "--context" || word == "--host" ||
         word == "--log-level" || word == "--tlscacert" || word == "--tlscert" ||
         word == "--tlskey";
}

bool is_global_short_option_with_value(char letter) {
  return letter == 'c' || letter == 'H' || letter == 'l';
}

// How many words the global option at `word` occupies: 1, or 2 when its
// value is the next word. Short options may be grouped, as in `-Dl debug`.
std::size_t global_option_width(std::string_view word) {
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
// option and the mask, whatever quoting it was written with. Words are read
// only as far as needed: a command that is not a login costs its first few.
std::vector<Replacement> password_replacements(std::string_view text) {
  std::vector<Replacement> replacements;
  LenientWordReader words(text);
  const auto first = words.next();
  if (!first || first->word != "docker") return replacements;

  auto word = words.next();
  while (word) {
    if (word->word == "--") return replacements;
    if (word->word.size() < 2 || word->word[0] != '-') break;
    for (std::size_t width = global_option_width(word->word); width > 0 && word; --width) {
      word = words.next();
    }
  }
  if (!word || word->word != "login") return replacements;

  while ((word = words.next())) {
    const std::string_view option = word->word;
    if (option == "--") break;
    if (option == "-p" || option == "--password") {
      if (auto password = words.next()) {
        replacements.push_back({password->begin, password->end, kMask});
      }
    } else if (option.starts_with("--password=")) {
      replacements.push_back({word->begin, word->end, "--password=***"});
    } else if (option.starts_with("-p")) {
      replacements.push_back({word->begin, word->end, "-p***"});
    }
  }
  return replacements;
}

void append_hex_escape(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

bool is_printable_ascii(char c) {
  return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
}

// True when none of the eight bytes of `x` is below 0x20, 0x7F or above.
bool all_printable_ascii(std::uint64_t x) {
  constexpr std::uint64_t kEach = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // A byte below 0x20 borrows into its high bit; so does 0x7F once XORed to
  // zero. Bytes with the high bit set are caught first, so no borrow comes
  // from them.
  const std::uint64_t below_space = (x - kEach * 0x20) & ~x & kHigh;
  const std::uint64_t del = ((x ^ (kEach * 0x7F)) - kEach) & ~(x ^ (kEach * 0x7F)) & kHigh;
  return ((x & kHigh) | below_space | del) == 0;
}

// The first position from `at` on whose byte is not printable ASCII, or the
// text's size. Eight bytes at a time while all of them are.
std::size_t printable_run_end(std::string_view text, std::size_t at) {
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t block;
    std::memcpy(&block, text.data() + at, sizeof block);
    if (!all_printable_ascii(block)) break;
  }
  while (at < text.size() && is_printable_ascii(text[at])) ++at;
  return at;
}

// Appends `text` to `out` with C0, DEL and C1 control characters written as
// visible escapes. A byte that is not part of valid UTF-8 (not expected:
// request bodies are validated) is escaped the same way, so that nothing raw
// reaches the terminal. Runs of printable ASCII are copied whole.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t printable_end = printable_run_end(text, i);
    out.append(text.data() + i, printable_end - i);
    i = printable_end;
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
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
}

// The line for `shown`, escaped, in one buffer.
std::string line_of(std::string_view shown) {
  std::string line;
  line.reserve(kPrefix.size() + shown.size() + 1);
  line.append(kPrefix);
  append_escaped(line, shown);
  line += '\n';
  return line;
}

// Where the replacements of mask_login_password lie in `text` itself (they
// are found in the trimmed text).
std::vector<Replacement> replacements_in(std::string_view text) {
  // Split what would be run: the command is trimmed before it is split, so a
  // leading no-break space must not hide the word docker from the mask.
  const std::string_view trimmed = utf8::trim_white_space(text);
  const auto offset = static_cast<std::size_t>(trimmed.data() - text.data());
  std::vector<Replacement> replacements = password_replacements(trimmed);
  for (Replacement& replacement : replacements) {
    replacement.begin += offset;
    replacement.end += offset;
  }
  return replacements;
}

std::string masked(std::string_view text, const std::vector<Replacement>& replacements) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (const auto& [begin, end, shown] : replacements) {
    out.append(text.substr(copied, begin - copied));
    out.append(shown);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string mask_login_password(std::string_view text) {
  return masked(text, replacements_in(text));
}

std::string console_line(const boost::json::value* command) {
  if (command == nullptr) return line_of("null");
  if (const boost::json::string* string = command->if_string()) {
    const std::string_view text(string->data(), string->size());
    const std::vector<Replacement> replacements = replacements_in(text);
    // Nearly every command holds no password: its text is escaped as it is.
    if (replacements.empty()) return line_of(text);
    return line_of(masked(text, replacements));
  }
  // JSON escapes C0 controls but not DEL or C1, hence the escaping.
  return line_of(boost::json::serialize(*command));
}

}  // namespace nimbrel::docker_ops
