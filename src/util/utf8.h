#pragma once
// UTF-8 as the service reads it, shared by the request side (trimming, the
// console line) and the output side (docker's bytes to reply text). The rules
// of well-formed UTF-8 are stated in lead_rule; first_sequence reads them from
// there, and the decoder's fast path spells them out (tested to agree).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nimbrel::utf8 {

// The well-formed sequences, by lead byte: how long the sequence is (1 for
// ASCII, 0 for a byte that cannot start one), and the range allowed for its
// second byte (later ones are always 80..BF). The narrow second ranges are
// what exclude overlong forms (E0, F0), surrogates (ED) and values past
// U+10FFFF (F4).
struct LeadRule {
  std::uint8_t length;
  std::uint8_t second_min;
  std::uint8_t second_max;
};

constexpr LeadRule lead_rule(unsigned char lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead >= 0xE0 && lead <= 0xEF) {
    return {3, lead == 0xE0 ? std::uint8_t{0xA0} : std::uint8_t{0x80},
            lead == 0xED ? std::uint8_t{0x9F} : std::uint8_t{0xBF}};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    return {4, lead == 0xF0 ? std::uint8_t{0x90} : std::uint8_t{0x80},
            lead == 0xF4 ? std::uint8_t{0x8F} : std::uint8_t{0xBF}};
  }
  return {0, 0, 0};
}

// What a text starts with, read as UTF-8.
struct Sequence {
  enum class Kind {
    kValid,       // a well-formed sequence of `length` bytes
    kIncomplete,  // the whole text, `length` bytes, begins a well-formed
                  // sequence that its end cuts short
    kInvalid,     // no well-formed sequence: the `length` bytes of its maximal
                  // subpart become one U+FFFD (the Unicode practice that
                  // browsers and Python follow)
  };
  Kind kind;
  std::size_t length;  // at least 1
};

// REQUIRES: !text.empty()
Sequence first_sequence(std::string_view text);

// Length of the well-formed sequence of two to four bytes at data[0] when it
// lies wholly within `available` bytes, else 0 (ASCII, invalid, cut short).
// The fast path of a decoder: every 0 goes on to first_sequence. It spells
// lead_rule out with its constants, which is measurably quicker on text in
// other scripts than reading lead_rule's result; the unit tests check the
// two agree on every lead and second byte.
// REQUIRES: available >= 1
inline std::size_t multibyte_length(const unsigned char* data, std::size_t available) {
  const unsigned char lead = data[0];
  const auto trail = [data](std::size_t at, unsigned char low, unsigned char high) {
    return data[at] >= low && data[at] <= high;
  };
  if (lead >= 0xC2 && lead <= 0xDF) return available >= 2 && trail(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    return available >= 3 && trail(1, low, high) && trail(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    const bool whole =
        available >= 4 && trail(1, low, high) && trail(2, 0x80, 0xBF) && trail(3, 0x80, 0xBF);
    return whole ? 4 : 0;
  }
  return 0;
}

// Decodes the well-formed sequence of `length` bytes at text[0].
char32_t decode(std::string_view text, std::size_t length);

// True for the code points of the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// REQUIRES: text is valid UTF-8. Removes White_Space code points from both
// ends; stops at bytes that are not valid UTF-8 instead of reading past them.
std::string_view trim_white_space(std::string_view text);

}  // namespace nimbrel::utf8
