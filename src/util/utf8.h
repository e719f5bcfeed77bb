#pragma once
// Small UTF-8 helpers shared by the request side (trimming, console line) and the
// output side. Input is assumed to be valid UTF-8 unless a function says otherwise.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nimbrel::utf8 {

// Length of the valid UTF-8 sequence that starts at text[0], or 0 when text
// does not start with one (overlong forms, surrogates and values past
// U+10FFFF are invalid). For an invalid start, *maximal_subpart receives the
// number of bytes to replace with one U+FFFD (at least 1), following the
// Unicode "maximal subpart" practice that browsers and Python also use; a
// subpart that reaches the end of text may be a sequence cut short there.
// An empty text gives 0 with *maximal_subpart 0.
std::size_t valid_sequence_length(std::string_view text, std::size_t* maximal_subpart);

// Decodes the valid sequence of `length` bytes at text[0].
char32_t decode(std::string_view text, std::size_t length);

// True for the code points of the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// REQUIRES: text is valid UTF-8. Removes White_Space code points from both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace nimbrel::utf8
