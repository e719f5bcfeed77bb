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

// How many bytes at the start of `bytes` are copied through as they are.
// Plain ASCII and well-formed multi-byte UTF-8 are, so text in any script is
// one run; what ends a run is `"`, `\`, a control character, or an invalid or
// cut-off sequence.
std::size_t plain_run_length(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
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
    const std::size_t length = utf8::multibyte_length(data + i, size - i);
    if (length == 0) return i;
    i += length;
  }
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
  if (pending_size_ > 0 && !bytes.empty()) bytes.remove_prefix(complete_pending(bytes));
  while (!bytes.empty()) {
    bytes.remove_prefix(write_run(bytes));
    if (!bytes.empty()) bytes.remove_prefix(write_special(bytes));
  }
}

std::size_t OutputText::complete_pending(std::string_view bytes) {
  // The pending bytes joined with as many new ones as the sequence can
  // still use, then read as if they had come together.
  char joined[4];
  const std::size_t held = pending_size_;
  std::memcpy(joined, pending_, held);
  const std::size_t taken = std::min(bytes.size(), sizeof joined - held);
  std::memcpy(joined + held, bytes.data(), taken);
  pending_size_ = 0;
  // The pending bytes begin a valid sequence, so whatever is read covers
  // them all.
  return write_sequence(std::string_view(joined, held + taken)) - held;
}

std::size_t OutputText::write_run(std::string_view bytes) {
  const std::size_t run = plain_run_length(bytes);
  escaped_.append(bytes.data(), run);
  decoded_size_ += run;
  return run;
}

std::size_t OutputText::write_special(std::string_view bytes) {
  const auto c = static_cast<unsigned char>(bytes[0]);
  if (c >= 0x80) return write_sequence(bytes);
  decoded_size_ += 1;
  if (c == '"' || c == '\\') {
    escaped_ += '\\';
    escaped_ += static_cast<char>(c);
    return 1;
  }
  if (c == '\r') {
    escaped_ += "\\n";
    if (bytes.size() == 1) {
      after_cr_ = true;
      return 1;
    }
    return bytes[1] == '\n' ? 2 : 1;
  }
  append_control_escape(escaped_, c);
  return 1;
}

std::size_t OutputText::write_sequence(std::string_view bytes) {
  const utf8::Sequence sequence = utf8::first_sequence(bytes);
  switch (sequence.kind) {
    case utf8::Sequence::Kind::kValid:
      escaped_.append(bytes.data(), sequence.length);
      decoded_size_ += sequence.length;
      break;
    case utf8::Sequence::Kind::kIncomplete:
      std::memcpy(pending_, bytes.data(), sequence.length);
      pending_size_ = sequence.length;
      break;
    case utf8::Sequence::Kind::kInvalid:
      escaped_.append(kReplacement);
      decoded_size_ += kReplacement.size();
      break;
  }
  return sequence.length;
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
