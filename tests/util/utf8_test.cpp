#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nimbrel::utf8 {
namespace {

struct SequenceCase {
  std::string_view bytes;
  std::size_t valid_length;  // 0: invalid at the start
  std::size_t subpart;       // bytes one U+FFFD replaces, when invalid
};

TEST(Utf8Test, SequenceLengthAcceptsWellFormedAndGivesMaximalSubpartOtherwise) {
  const SequenceCase cases[] = {
      {"A", 1, 0},
      {"\x7f", 1, 0},
      {"\xc2\x80", 2, 0},                // U+0080, lowest two-byte
      {"\xdf\xbf", 2, 0},                // U+07FF
      {"\xe0\xa0\x80", 3, 0},            // U+0800, lowest three-byte
      {"\xed\x9f\xbf", 3, 0},            // U+D7FF, just below the surrogates
      {"\xee\x80\x80", 3, 0},            // U+E000, just above them
      {"\xef\xbf\xbf", 3, 0},            // U+FFFF
      {"\xf0\x90\x80\x80", 4, 0},        // U+10000
      {"\xf4\x8f\xbf\xbf", 4, 0},        // U+10FFFF, the last code point
      {"\xe2\x82\xac" "rest", 3, 0},     // only the first sequence counts
      {"\x80", 0, 1},                    // lone continuation
      {"\xbf\x80", 0, 1},
      {"\xc0\x80", 0, 1},                // overlong NUL: C0 never starts a sequence
      {"\xc1\xbf", 0, 1},
      {"\xe0\x80\x80", 0, 1},            // overlong three-byte
      {"\xe0\x9f\xbf", 0, 1},
      {"\xed\xa0\x80", 0, 1},            // surrogate U+D800
      {"\xed\xbf\xbf", 0, 1},            // surrogate U+DFFF
      {"\xf0\x80\x80\x80", 0, 1},        // overlong four-byte
      {"\xf4\x90\x80\x80", 0, 1},        // U+110000
      {"\xf5\x80\x80\x80", 0, 1},
      {"\xf8\x88\x80\x80\x80", 0, 1},
      {"\xff", 0, 1},
      {"\xc3", 0, 1},                    // truncated by the end of the text
      {"\xe2\x82", 0, 2},
      {"\xf0\x9f\x98", 0, 3},
      {"\xe2" "A", 0, 1},                // truncated by an ASCII byte
      {"\xf0\x9f\x98" "A", 0, 3},
      {"\xe2\x82\xe2\x82\xac", 0, 2},    // truncated by the next lead byte
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    std::size_t subpart = 99;
    EXPECT_EQ(valid_sequence_length(c.bytes, &subpart), c.valid_length);
    if (c.valid_length == 0) {
      EXPECT_EQ(subpart, c.subpart);
    }
  }
}

TEST(Utf8Test, DecodeGivesTheCodePointOfEachLength) {
  const struct {
    std::string_view bytes;
    char32_t code_point;
  } cases[] = {
      {"A", U'A'},
      {"\xc2\x85", U'\u0085'},
      {"\xc3\xb1", U'\u00f1'},
      {"\xe2\x80\xa8", U'\u2028'},
      {"\xe3\x80\x80", U'\u3000'},
      {"\xef\xbf\xbd", U'\ufffd'},
      {"\xf0\x9f\x98\x80", U'\U0001f600'},
      {"\xf4\x8f\xbf\xbf", U'\U0010ffff'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(decode(c.bytes, c.bytes.size()), c.code_point);
  }
}

TEST(Utf8Test, WhiteSpaceIsExactlyTheUnicodeProperty) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                            0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F,
                            0x3000};
  for (char32_t cp : white) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_TRUE(is_white_space(cp));
  }
  // Neighbours, and characters that look blank or that isspace-like tests
  // get wrong, but are not White_Space.
  const char32_t not_white[] = {0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x84,   0x86,
                                0x9F,   0xA1,   0x180E, 0x1FFF, 0x200B, 0x200C, 0x2027,
                                0x202A, 0x2060, 0x3001, 0xFEFF, 0x0000};
  for (char32_t cp : not_white) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_FALSE(is_white_space(cp));
  }
}

TEST(Utf8Test, TrimRemovesUnicodeWhiteSpaceFromBothEndsOnly) {
  const struct {
    std::string_view text;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {"docker ps", "docker ps"},
      {"  docker ps  ", "docker ps"},
      {"\t\r\n\v\fdocker ps\n\r", "docker ps"},
      {"\xc2\xa0" "docker ps" "\xe3\x80\x80", "docker ps"},           // NBSP, ideographic space
      {"\xc2\x85\xe2\x80\xa8" "docker" "\xe2\x80\xa9\xe2\x80\xaf", "docker"},
      {" \xe1\x9a\x80\xe2\x80\x8a\xe2\x81\x9f x", "x"},
      {"   ", ""},
      {"\xc2\xa0\xe3\x80\x80", ""},
      {"docker  ps", "docker  ps"},                                   // inner space kept
      {"\xe2\x80\x8b" "docker" "\xe2\x80\x8b", "\xe2\x80\x8b" "docker" "\xe2\x80\x8b"},  // ZWSP
      {"\xef\xbb\xbf" "docker", "\xef\xbb\xbf" "docker"},             // BOM is not white space
      {"docker \xc3\xb1", "docker \xc3\xb1"},                         // ends in a non-space letter
      {" \xe2\x82\xac ", "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(trim_white_space(c.text), c.trimmed);
  }
}

TEST(Utf8Test, TrimStopsAtInvalidBytesInsteadOfReadingPastThem) {
  // Outside the precondition, but it must neither crash nor eat the bytes.
  EXPECT_EQ(trim_white_space(" \x80 "), "\x80");
  EXPECT_EQ(trim_white_space("\xa0 x"), "\xa0 x");  // a lone trail byte, not NBSP
  EXPECT_EQ(trim_white_space("x \xc2"), "x \xc2");
}

}  // namespace
}  // namespace nimbrel::utf8
