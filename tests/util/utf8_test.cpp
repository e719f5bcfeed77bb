#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nimbrel::utf8 {
namespace {

using Kind = Sequence::Kind;

struct SequenceCase {
  std::string_view bytes;
  Kind kind;
  std::size_t length;  // of the sequence, the incomplete start, or the maximal subpart
};

TEST(Utf8Test, FirstSequenceIsWellFormedCutShortOrItsMaximalSubpart) {
  const SequenceCase cases[] = {
      {"A", Kind::kValid, 1},
      {"\x7f", Kind::kValid, 1},
      {"\xc2\x80", Kind::kValid, 2},                // U+0080, lowest two-byte
      {"\xdf\xbf", Kind::kValid, 2},                // U+07FF
      {"\xe0\xa0\x80", Kind::kValid, 3},            // U+0800, lowest three-byte
      {"\xed\x9f\xbf", Kind::kValid, 3},            // U+D7FF, just below the surrogates
      {"\xee\x80\x80", Kind::kValid, 3},            // U+E000, just above them
      {"\xef\xbf\xbf", Kind::kValid, 3},            // U+FFFF
      {"\xf0\x90\x80\x80", Kind::kValid, 4},        // U+10000
      {"\xf4\x8f\xbf\xbf", Kind::kValid, 4},        // U+10FFFF, the last code point
      {"\xe2\x82\xac" "rest", Kind::kValid, 3},     // only the first sequence counts
      {"\x80", Kind::kInvalid, 1},                    // lone continuation
      {"\xbf\x80", Kind::kInvalid, 1},
      {"\xc0\x80", Kind::kInvalid, 1},                // overlong NUL: C0 never starts a sequence
      {"\xc1\xbf", Kind::kInvalid, 1},
      {"\xc0", Kind::kInvalid, 1},                    // not a start, even at the end
      {"\xe0\x80\x80", Kind::kInvalid, 1},            // overlong three-byte
      {"\xe0\x9f\xbf", Kind::kInvalid, 1},
      {"\xe0\x9f", Kind::kInvalid, 1},                // cut short, but never a valid start
      {"\xed\xa0\x80", Kind::kInvalid, 1},            // surrogate U+D800
      {"\xed\xbf\xbf", Kind::kInvalid, 1},            // surrogate U+DFFF
      {"\xf0\x80\x80\x80", Kind::kInvalid, 1},        // overlong four-byte
      {"\xf4\x90\x80\x80", Kind::kInvalid, 1},        // U+110000
      {"\xf5\x80\x80\x80", Kind::kInvalid, 1},
      {"\xf5", Kind::kInvalid, 1},
      {"\xf8\x88\x80\x80\x80", Kind::kInvalid, 1},
      {"\xff", Kind::kInvalid, 1},
      {"\xc3", Kind::kIncomplete, 1},                 // cut short by the end of the text
      {"\xe2\x82", Kind::kIncomplete, 2},
      {"\xf0\x9f\x98", Kind::kIncomplete, 3},
      {"\xf4\x8f", Kind::kIncomplete, 2},
      {"\xe2" "A", Kind::kInvalid, 1},                // cut short by an ASCII byte
      {"\xf0\x9f\x98" "A", Kind::kInvalid, 3},
      {"\xe2\x82\xe2\x82\xac", Kind::kInvalid, 2},    // cut short by the next lead byte
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    const Sequence sequence = first_sequence(c.bytes);
    EXPECT_EQ(sequence.kind, c.kind);
    EXPECT_EQ(sequence.length, c.length);
    // The fast path agrees wherever it answers.
    const auto* data = reinterpret_cast<const unsigned char*>(c.bytes.data());
    const bool multibyte = c.kind == Kind::kValid && c.length > 1;
    EXPECT_EQ(multibyte_length(data, c.bytes.size()), multibyte ? c.length : 0);
  }
}

TEST(Utf8Test, FastPathAgreesWithFirstSequenceOnEveryTwoAndThreeByteStart) {
  // Every lead byte with every second byte, and a valid or invalid third:
  // the one table of rules read two ways must give one answer.
  for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
    for (unsigned second = 0; second <= 0xFF; ++second) {
      for (const unsigned third : {0x80u, 0xBFu, 0x41u}) {
        const char bytes[4] = {static_cast<char>(lead), static_cast<char>(second),
                               static_cast<char>(third), static_cast<char>(0x80)};
        const std::string_view text(bytes, sizeof bytes);
        const Sequence sequence = first_sequence(text);
        const std::size_t fast =
            multibyte_length(reinterpret_cast<const unsigned char*>(bytes), sizeof bytes);
        ASSERT_EQ(fast, sequence.kind == Kind::kValid ? sequence.length : 0)
            << std::hex << lead << " " << second << " " << third;
      }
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
