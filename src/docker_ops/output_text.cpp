#include "docker_ops/output_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "util/utf8.h"

namespace nimbrel::docker_ops {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Bytes copied through unchanged: printable ASCII (and DEL) except `"` and `\`.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (std::size_t b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

// True when any of the eight bytes of `word` is not plain. Exact as a yes/no
// answer (the per-byte flags may be wrong past the first hit, which is why
// the caller then looks byte by byte).
bool has_special_byte(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  auto has_zero_byte = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  const std::uint64_t non_ascii = word & kHighs;
  const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;
  const std::uint64_t quote = has_zero_byte(word ^ (kOnes * '"'));
  const std::uint64_t backslash = has_zero_byte(word ^ (kOnes * '\\'));
  return (non_ascii | control | quote | backslash) != 0;
}

// Length of the well-formed UTF-8 sequence of two to four bytes at data[0],
// or 0 when there is none (an ASCII byte, an invalid sequence, or one cut
// off by the end). The same rules as utf8::valid_sequence_length, inline,
// for the common case only: the caller sends every 0 to the careful path.
std::size_t multibyte_length(const unsigned char* data, std::size_t available) {
  const unsigned char lead = data[0];
  auto trail = [&](std::size_t at, unsigned char low, unsigned char high) {
    return data[at] >= low && data[at] <= high;
  };
  if (lead >= 0xC2 && lead <= 0xDF) {
    return available >= 2 && trail(1, 0x80, 0xBF) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return available >= 3 && trail(1, low, high) && trail(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    return available >= 4 && trail(1, low, high) && trail(2, 0x80, 0xBF) &&
                   trail(3, 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

// Offset of the first byte at or after `from` that is not copied through as
// it is, or size. Plain ASCII and well-formed multi-byte UTF-8 are copied
// through, so text in any script is one run; what ends a run is `"`, `\`, a
// control character, or an invalid or cut-off sequence.
std::size_t find_special(std::string_view bytes, std::size_t from) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = from;
  for (;;) {
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, sizeof word);
      if (has_special_byte(word)) break;
      i += 8;
    }
    if (i >= size) return size;
    if (data[i] < 0x80) {
      if (!kPlain[data[i]]) return i;
      ++i;
      continue;
    }
    const std::size_t length = multibyte_length(data + i, size - i);
    if (length == 0) return i;
    i += length;
  }
}

// A maximal subpart that reaches the end of the bytes and may still be
// completed by what comes next: a lead byte that can start a sequence,
// followed by valid trail bytes only.
bool is_incomplete_prefix(std::string_view rest, std::size_t subpart) {
  if (subpart != rest.size() || subpart >= 4) return false;
  if (subpart >= 2) return true;
  const auto lead = static_cast<unsigned char>(rest[0]);
  return lead >= 0xC2 && lead <= 0xF4;
}

// Pieces start small, for the many short outputs, and grow to this.
constexpr std::size_t kFirstPiece = 256;
constexpr std::size_t kLargestPiece = 1024 * 1024;

void append_control_escape(TextPieces& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(escape, sizeof escape);
}

}  // namespace

void TextPieces::append(const char* data, std::size_t size) {
  size_ += size;
  while (size > 0) {
    if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity()) {
      const std::size_t capacity =
          pieces_.empty() ? std::max(kFirstPiece, size)
                          : std::clamp(2 * pieces_.back().capacity(), size, kLargestPiece);
      pieces_.emplace_back().reserve(capacity);
    }
    std::string& piece = pieces_.back();
    const std::size_t taken = std::min(size, piece.capacity() - piece.size());
    piece.append(data, taken);
    data += taken;
    size -= taken;
  }
}

std::string TextPieces::joined() const {
  std::string text;
  text.reserve(size_);
  for (const auto& piece : pieces_) text += piece;
  return text;
}

std::vector<std::string> TextPieces::take_pieces() {
  size_ = 0;
  return std::move(pieces_);
}

void OutputText::append(std::string_view bytes) {
  if (bytes.empty()) return;

  if (after_cr_) {
    after_cr_ = false;
    if (bytes[0] == '\n') bytes.remove_prefix(1);
  }

  std::size_t i = 0;

  if (pending_size_ > 0 && !bytes.empty()) {
    // Complete the sequence left over from the previous call with as many
    // bytes as it can still use.
    char joined[4];
    std::memcpy(joined, pending_, pending_size_);
    const std::size_t taken = std::min(bytes.size(), 4 - pending_size_);
    std::memcpy(joined + pending_size_, bytes.data(), taken);
    const std::string_view candidate(joined, pending_size_ + taken);
    std::size_t subpart = 0;
    const std::size_t length = utf8::valid_sequence_length(candidate, &subpart);
    if (length > 0) {
      escaped_.append(candidate.substr(0, length));
      decoded_size_ += length;
      i = length - pending_size_;
    } else if (is_incomplete_prefix(candidate, subpart)) {
      std::memcpy(pending_, joined, candidate.size());
      pending_size_ = candidate.size();
      return;
    } else {
      escaped_.append(kReplacement);
      decoded_size_ += kReplacement.size();
      // The pending bytes were a valid prefix, so the subpart covers them all.
      i = subpart - pending_size_;
    }
    pending_size_ = 0;
  }

  const std::size_t size = bytes.size();
  while (i < size) {
    const std::size_t run_end = find_special(bytes, i);
    if (run_end > i) {
      escaped_.append(bytes.data() + i, run_end - i);
      decoded_size_ += run_end - i;
      i = run_end;
      if (i == size) break;
    }
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == '"' || c == '\\') {
      escaped_ += '\\';
      escaped_ += static_cast<char>(c);
      decoded_size_ += 1;
      ++i;
    } else if (c == '\r') {
      escaped_ += "\\n";
      decoded_size_ += 1;
      ++i;
      if (i == size) {
        after_cr_ = true;
      } else if (bytes[i] == '\n') {
        ++i;
      }
    } else if (c < 0x20) {
      append_control_escape(escaped_, c);
      decoded_size_ += 1;
      ++i;
    } else {
      const std::string_view rest = bytes.substr(i);
      std::size_t subpart = 0;
      const std::size_t length = utf8::valid_sequence_length(rest, &subpart);
      if (length > 0) {
        escaped_.append(rest.substr(0, length));
        decoded_size_ += length;
        i += length;
      } else if (is_incomplete_prefix(rest, subpart)) {
        std::memcpy(pending_, rest.data(), rest.size());
        pending_size_ = rest.size();
        return;
      } else {
        escaped_.append(kReplacement);
        decoded_size_ += kReplacement.size();
        i += subpart;
      }
    }
  }
}

void OutputText::finish() {
  if (pending_size_ > 0) {
    // What is left is one maximal subpart cut off by the end of the stream.
    escaped_.append(kReplacement);
    decoded_size_ += kReplacement.size();
    pending_size_ = 0;
  }
  after_cr_ = false;
}

}  // namespace nimbrel::docker_ops
