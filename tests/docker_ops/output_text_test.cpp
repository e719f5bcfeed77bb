#include "docker_ops/output_text.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>
#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::docker_ops {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string fffd(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kFffd;
  return out;
}

// The escaped text of `bytes` fed in the given pieces.
std::string escaped_of(const std::vector<std::string_view>& pieces) {
  OutputText text;
  for (std::string_view piece : pieces) text.append(piece);
  text.finish();
  return text.json_escaped();
}

std::string escaped_of(std::string_view bytes) { return escaped_of(std::vector{bytes}); }

// What a JSON reader makes of the escaped text; the parser also rejects
// anything that is not valid UTF-8, so this checks validity as well.
std::string parsed(const std::string& escaped) {
  const boost::json::value value = boost::json::parse("\"" + escaped + "\"");
  const boost::json::string& text = value.as_string();
  return std::string(text.data(), text.size());
}

struct DecodeCase {
  std::string_view name;
  std::string bytes;
  std::string text;  // decoded, before JSON escaping
};

std::vector<DecodeCase> decode_cases() {
  return {
      {"empty", "", ""},
      {"plain ascii", "CONTAINER ID   IMAGE\n", "CONTAINER ID   IMAGE\n"},
      {"json specials", "say \"hi\" \\o/", "say \"hi\" \\o/"},
      {"controls", std::string("\t\b\f\x01\x1f\x1b[0m\0end", 13), std::string("\t\b\f\x01\x1f\x1b[0m\0end", 13)},
      {"del is copied", "a\x7f" "b", "a\x7f" "b"},
      {"crlf", "a\r\nb\r\n", "a\nb\n"},
      {"lone cr", "a\rb\r", "a\nb\n"},
      {"cr cr lf", "a\r\r\nb", "a\n\nb"},
      {"lf cr", "a\n\rb", "a\n\nb"},
      {"crlf crlf", "\r\n\r\n", "\n\n"},
      {"progress bar", "10%\r50%\r100%\r\n", "10%\n50%\n100%\n"},
      {"valid utf-8", "a\xc3\xb1" "b\xe2\x82\xac" "c\xf0\x9f\x98\x80", "a\xc3\xb1" "b\xe2\x82\xac" "c\xf0\x9f\x98\x80"},
      {"utf-8 beside cr lf", "\xc3\xb1\r\n\xe2\x82\xac\r", "\xc3\xb1\n\xe2\x82\xac\n"},
      {"c1 and separators are copied", "\xc2\x85\xe2\x80\xa8", "\xc2\x85\xe2\x80\xa8"},
      // Invalid UTF-8: one U+FFFD per maximal subpart, as Python's
      // bytes.decode(errors="replace") and browsers do.
      {"lone continuation", "a\x80" "b", "a" + fffd(1) + "b"},
      {"two continuations", "\xbf\x80", fffd(2)},
      {"overlong nul", "\xc0\x80", fffd(2)},
      {"overlong three-byte", "\xe0\x80\x80", fffd(3)},
      {"surrogate", "\xed\xa0\x80", fffd(3)},
      {"past U+10FFFF", "\xf4\x90\x80\x80", fffd(4)},
      {"f5 lead", "\xf5\x80\x80\x80", fffd(4)},
      {"ff", "x\xff", "x" + fffd(1)},
      {"truncated by ascii", "\xe2\x82" "A", fffd(1) + "A"},
      {"truncated four-byte", "\xf0\x9f\x98" "A", fffd(1) + "A"},
      {"truncated by lead", "\xe2\x82\xe2\x82\xac", fffd(1) + "\xe2\x82\xac"},
      {"truncated at end", "ok\xe2\x82", "ok" + fffd(1)},
      {"truncated four at end", "ok\xf0\x9f\x98", "ok" + fffd(1)},
      {"lone lead at end", "ok\xc3", "ok" + fffd(1)},
      {"invalid before cr lf", "\x80\r\n\x80", fffd(1) + "\n" + fffd(1)},
      {"truncated before cr", "\xe2\x82\r\n", fffd(1) + "\n"},
  };
}

TEST(OutputTextTest, DecodesWholeInput) {
  for (const DecodeCase& c : decode_cases()) {
    SCOPED_TRACE(std::string(c.name));
    OutputText text;
    text.append(c.bytes);
    text.finish();
    EXPECT_EQ(parsed(text.json_escaped()), c.text);
    EXPECT_EQ(text.decoded_size(), c.text.size());
    EXPECT_EQ(text.empty(), c.text.empty());
  }
}

TEST(OutputTextTest, SplitAtAnyPointDecodesAsOnePiece) {
  for (const DecodeCase& c : decode_cases()) {
    SCOPED_TRACE(std::string(c.name));
    const std::string whole = escaped_of(c.bytes);
    const std::string_view bytes = c.bytes;
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(escaped_of({bytes.substr(0, cut), bytes.substr(cut)}), whole);
    }
    // Byte by byte, with empty appends between: an empty piece must neither
    // end a CR LF pair nor an incomplete sequence.
    std::vector<std::string_view> single_bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      single_bytes.push_back(bytes.substr(i, 1));
      single_bytes.push_back({});
    }
    EXPECT_EQ(escaped_of(single_bytes), whole);
  }
}

TEST(OutputTextTest, EscapesExactlyForTheInsideOfAJsonString) {
  // The reply writer copies this text verbatim between quotes.
  EXPECT_EQ(escaped_of(std::string("\"\\\n\t\b\f\x01\x1b\x1f\0\x7f", 11)),
            R"(\"\\\n\t\b\f\u0001\u001b\u001f\u0000)" "\x7f");
  EXPECT_EQ(escaped_of("\r\n\r"), R"(\n\n)");
  EXPECT_EQ(escaped_of("/<>'\xc3\xb1"), "/<>'\xc3\xb1");
}

TEST(OutputTextTest, FindsSpecialBytesAtEveryOffsetOfLongPlainRuns) {
  // Plain runs are copied in blocks; a special byte must be seen wherever it
  // falls within or after a block.
  const std::string specials[] = {"\"", "\\", "\n", "\r", "\x01", "\x1f", "\xc3\xb1", "\x80"};
  const std::string expected_decoded[] = {"\"", "\\", "\n", "\n", "\x01", "\x1f", "\xc3\xb1", kFffd};
  for (std::size_t s = 0; s < std::size(specials); ++s) {
    for (std::size_t before = 0; before < 20; ++before) {
      SCOPED_TRACE(::testing::Message() << "special " << s << " after " << before << " bytes");
      const std::string bytes = std::string(before, 'a') + specials[s] + std::string(9, 'z');
      EXPECT_EQ(parsed(escaped_of(bytes)),
                std::string(before, 'a') + expected_decoded[s] + std::string(9, 'z'));
    }
  }
}

TEST(OutputTextTest, RandomPiecesOfMixedOutputDecodeAsOnePiece) {
  // Real docker output arrives in reads of any size; mix every kind of byte
  // the decoder treats specially and cut it at random.
  const std::string_view atoms[] = {"plain text ", "\r\n", "\r", "\n", "\"", "\\", "\t",
                                    "\x1b[1m", "\xc3\xb1", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                    "\x80", "\xe2\x82", "\xed\xa0\x80", "\xff", "\x7f"};
  std::mt19937 random(12345);
  std::string bytes;
  while (bytes.size() < 64 * 1024) bytes += atoms[random() % std::size(atoms)];
  const std::string whole = escaped_of(bytes);
  ASSERT_NO_THROW(parsed(whole));

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string_view> pieces;
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const std::size_t size = std::min<std::size_t>(rest.size(), random() % 17);
      pieces.push_back(rest.substr(0, size));
      rest.remove_prefix(size);
    }
    ASSERT_EQ(escaped_of(pieces), whole);
  }
}

// The AVX2 decoder reads 64 bytes at a time, writes what a block stops at
// without leaving its loop, leaves the last 127 bytes or fewer to the run
// scan (32 at a time) and carries what the last block cut off into the next;
// the portable one reads eight at a time. Every kind of byte the decoder
// stops at, after text whose sequences end anywhere in a block, and followed
// by too little or enough text for the blocks to reach it, decodes the same
// both ways and right.
TEST(OutputTextTest, BothScansDecodeAlikeWhereverABlockEnds) {
  struct Token {
    std::string bytes;
    std::string decoded;
  };
  const Token tokens[] = {
      {"\"", "\""}, {"\\", "\\"}, {"\r\n", "\n"}, {"\r", "\n"}, {"\x01", "\x01"},
      {"\x7f", "\x7f"}, {"\x80", fffd(1)}, {"\xc3", fffd(1)}, {"\xe2\x82", fffd(1)},
      {"\xf0\x9f\x98", fffd(1)}, {"\xc0\x80", fffd(2)}, {"\xe0\x80\x80", fffd(3)},
      {"\xed\xa0\x80", fffd(3)}, {"\xf4\x90\x80\x80", fffd(4)}, {"\xf5\x80", fffd(2)},
      {"\xff", fffd(1)}, {"\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"}, {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
  };
  // Text of one, two, three and four-byte letters, so the token falls at
  // every offset of a block and after a sequence that crosses one.
  const std::string units[] = {"a", "\xc3\xb1", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  for (const std::string& unit : units) {
    // Prefixes of up to two blocks and a bit, in bytes.
    for (std::size_t before = 0; before * unit.size() <= 140; ++before) {
      for (const std::size_t after : {std::size_t{0}, std::size_t{20}, 160 / unit.size()}) {
        for (const Token& token : tokens) {
          std::string prefix;
          for (std::size_t i = 0; i < before; ++i) prefix += unit;
          std::string suffix;
          for (std::size_t i = 0; i < after; ++i) suffix += unit;
          const std::string bytes = prefix + token.bytes + suffix;
          SCOPED_TRACE(::testing::Message() << "unit of " << unit.size() << " bytes x " << before
                                            << ", token of " << token.bytes.size()
                                            << " bytes, then " << after << " units");
          OutputText fastest(OutputScan::kFastest);
          OutputText portable(OutputScan::kPortable);
          for (OutputText* text : {&fastest, &portable}) {
            text->append(bytes);
            text->finish();
          }
          ASSERT_EQ(fastest.json_escaped(), portable.json_escaped());
          ASSERT_EQ(fastest.decoded_size(), portable.decoded_size());
          ASSERT_EQ(parsed(fastest.json_escaped()), prefix + token.decoded + suffix);
        }
      }
    }
  }
}

TEST(OutputTextTest, AReadOfManyKibibytesDecodesAsShortReadsDo) {
  // A long read is looked at in windows; letters of every length must be
  // read whole wherever a window ends.
  const std::string units[] = {"a\r\n", "\xc3\xb1", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x01"};
  for (const std::string& unit : units) {
    SCOPED_TRACE(unit.size());
    std::string bytes = "x";  // so each unit lands at another offset of a window
    while (bytes.size() < 300 * 1024) bytes += unit;
    std::vector<std::string_view> reads;
    for (std::size_t at = 0; at < bytes.size(); at += 997) {
      reads.push_back(std::string_view(bytes).substr(at, 997));
    }
    const std::string expected = escaped_of(reads);
    for (const OutputScan scan : {OutputScan::kFastest, OutputScan::kPortable}) {
      OutputText whole(scan);
      whole.append(bytes);
      whole.finish();
      EXPECT_EQ(whole.json_escaped(), expected);
    }
  }
}

TEST(OutputTextTest, DecodedSizeCountsTextBeforeEscaping) {
  OutputText text;
  text.append("a\"\r\n\x01\xc3");
  // The incomplete sequence is not counted until it is resolved.
  EXPECT_EQ(text.decoded_size(), 4u);
  text.append("\xb1");
  EXPECT_EQ(text.decoded_size(), 6u);
  text.append("\xe2");
  text.finish();
  EXPECT_EQ(text.decoded_size(), 9u);
  EXPECT_EQ(parsed(text.json_escaped()), "a\"\n\x01\xc3\xb1" + kFffd);
}

TEST(OutputTextTest, TakeHandsOverTheEscapedText) {
  OutputText text;
  text.append("line\r\n");
  text.finish();
  EXPECT_EQ(text.json_escaped(), R"(line\n)");
}

}  // namespace
}  // namespace nimbrel::docker_ops
