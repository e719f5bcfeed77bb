#include "util/utf8.h"

namespace nimbrel::utf8 {
namespace {

unsigned char byte_at(std::string_view text, std::size_t index) {
  return static_cast<unsigned char>(text[index]);
}

}  // namespace

Sequence first_sequence(std::string_view text) {
  const LeadRule rule = lead_rule(byte_at(text, 0));
  if (rule.length == 1) return {Sequence::Kind::kValid, 1};
  if (rule.length == 0) return {Sequence::Kind::kInvalid, 1};
  // Count the bytes that still extend a valid prefix; the first one that
  // does not (or the end of the text) ends the maximal subpart.
  std::size_t matched = 1;
  while (matched < rule.length && matched < text.size()) {
    const unsigned char next = byte_at(text, matched);
    const unsigned char low = matched == 1 ? rule.second_min : 0x80;
    const unsigned char high = matched == 1 ? rule.second_max : 0xBF;
    if (next < low || next > high) break;
    ++matched;
  }
  if (matched == rule.length) return {Sequence::Kind::kValid, matched};
  if (matched == text.size()) return {Sequence::Kind::kIncomplete, matched};
  return {Sequence::Kind::kInvalid, matched};
}

char32_t decode(std::string_view text, std::size_t length) {
  const unsigned char lead = byte_at(text, 0);
  if (length <= 1) return lead;
  // The lead keeps 7 - length payload bits; each trail byte adds 6.
  char32_t code_point = lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    code_point = (code_point << 6) | (byte_at(text, i) & 0x3Fu);
  }
  return code_point;
}

bool is_white_space(char32_t code_point) {
  switch (code_point) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return code_point >= 0x2000 && code_point <= 0x200A;
  }
}

namespace {

// Length of the White_Space code point `text` starts with, or 0.
std::size_t leading_white_space(std::string_view text) {
  const Sequence sequence = first_sequence(text);
  if (sequence.kind != Sequence::Kind::kValid) return 0;
  return is_white_space(decode(text, sequence.length)) ? sequence.length : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = leading_white_space(text);
    if (length == 0) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Step back over at most three trail bytes to the start of the last
    // sequence; stop trimming if what is found there is not one whole sequence.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (byte_at(text, start) & 0xC0) == 0x80) {
      --start;
    }
    const std::string_view last = text.substr(start);
    const std::size_t length = leading_white_space(last);
    if (length == 0 || length != last.size()) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace nimbrel::utf8
