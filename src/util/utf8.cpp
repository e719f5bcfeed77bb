#include "util/utf8.h"

namespace nimbrel::utf8 {
namespace {

unsigned char byte_at(std::string_view text, std::size_t index) {
  return static_cast<unsigned char>(text[index]);
}

// The well-formed byte sequences, by lead byte: how many bytes follow, and the
// range allowed for the first of them (the others are always 80..BF). The
// narrow second ranges are what exclude overlong forms (E0, F0), surrogates
// (ED) and values past U+10FFFF (F4).
struct LeadRule {
  std::size_t trail_count;
  unsigned char second_min;
  unsigned char second_max;
};

// trail_count 0 marks a byte that cannot start a multi-byte sequence.
LeadRule lead_rule(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {1, 0x80, 0xBF};
  if (lead == 0xE0) return {2, 0xA0, 0xBF};
  if (lead == 0xED) return {2, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {2, 0x80, 0xBF};
  if (lead == 0xF0) return {3, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {3, 0x80, 0xBF};
  if (lead == 0xF4) return {3, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::size_t valid_sequence_length(std::string_view text, std::size_t* maximal_subpart) {
  if (text.empty()) {
    *maximal_subpart = 0;
    return 0;
  }
  const unsigned char lead = byte_at(text, 0);
  if (lead < 0x80) return 1;
  const LeadRule rule = lead_rule(lead);
  if (rule.trail_count == 0) {
    *maximal_subpart = 1;
    return 0;
  }
  // Count the trail bytes that still extend a valid prefix; the first one
  // that does not (or the end of the text) ends the maximal subpart.
  std::size_t matched = 0;
  while (matched < rule.trail_count && 1 + matched < text.size()) {
    const unsigned char trail = byte_at(text, 1 + matched);
    const unsigned char low = matched == 0 ? rule.second_min : 0x80;
    const unsigned char high = matched == 0 ? rule.second_max : 0xBF;
    if (trail < low || trail > high) break;
    ++matched;
  }
  if (matched == rule.trail_count) return 1 + matched;
  *maximal_subpart = 1 + matched;
  return 0;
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

std::string_view trim_white_space(std::string_view text) {
  std::size_t ignored = 0;
  while (!text.empty()) {
    const std::size_t length = valid_sequence_length(text, &ignored);
    if (length == 0 || !is_white_space(decode(text, length))) break;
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
    const std::size_t length = valid_sequence_length(last, &ignored);
    if (length != last.size() || !is_white_space(decode(last, length))) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace nimbrel::utf8
