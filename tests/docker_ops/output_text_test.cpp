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

#include "docker_ops/output_scan.h"
#include "util/utf8.h"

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

// The escaped text of `bytes` the plain way, one sequence at a time: what
// both scans must give, byte for byte, however the bytes arrive.
std::string reference_escaped(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      const utf8::Sequence sequence = utf8::first_sequence(bytes.substr(i));
      const bool valid = sequence.kind == utf8::Sequence::Kind::kValid;
      out += valid ? std::string(bytes.substr(i, sequence.length)) : kFffd;
      i += sequence.length;
      continue;
    }
    ++i;
    if (c == '\r') {
      out += "\\n";
      if (i < bytes.size() && bytes[i] == '\n') ++i;
    } else if (c == '"' || c == '\\') {
      out += {'\\', static_cast<char>(c)};
    } else if (c == '\n' || c == '\t' || c == '\b' || c == '\f') {
      out += {'\\', c == '\n' ? 'n' : c == '\t' ? 't' : c == '\b' ? 'b' : 'f'};
    } else if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Decodes `bytes` with `scan` in reads of `read_size` bytes (all at once for 0).
std::string escaped_in_reads(std::string_view bytes, OutputScan scan, std::size_t read_size = 0) {
  OutputText text(scan);
  if (read_size == 0) read_size = std::max<std::size_t>(1, bytes.size());
  for (std::size_t at = 0; at < bytes.size(); at += read_size) text.append(bytes.substr(at, read_size));
  text.finish();
  return text.json_escaped();
}

constexpr OutputScan kScans[] = {OutputScan::kFastest, OutputScan::kPortable};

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

TEST(OutputTextTest, ASequenceCutByReadsIsHeldUntilItIsResolved) {
  OutputText text;
  text.append("a\"\r\n\x01\xc3");
  EXPECT_EQ(text.json_escaped(), R"(a\"\n\u0001)");
  text.append("\xb1");
  EXPECT_EQ(text.json_escaped(), R"(a\"\n\u0001)" "\xc3\xb1");
  text.append("\xe2");
  text.finish();
  EXPECT_EQ(parsed(text.json_escaped()), "a\"\n\x01\xc3\xb1" + kFffd);
}

// Both scans on random bytes, as `docker save` writes, and on bytes drawn
// mostly from leads and continuations, where well-formed, overlong, cut-off
// and surrogate sequences lie side by side: the reference's text, byte for
// byte, in one read and in reads of every kind of size.
TEST(OutputTextTest, RandomAndBinaryHeavyBytesDecodeAsTheReferenceDoes) {
  std::mt19937 random(7);
  std::string uniform(300 * 1024, '\0');
  for (char& c : uniform) c = static_cast<char>(random());
  const unsigned char heavy_alphabet[] = {
      0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xec,
      0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xff, '\r', '\n', 'a', '"'};
  std::string heavy(300 * 1024, '\0');
  for (char& c : heavy) c = static_cast<char>(heavy_alphabet[random() % std::size(heavy_alphabet)]);
  for (const std::string* bytes : {&uniform, &heavy}) {
    SCOPED_TRACE(bytes == &uniform ? "uniform" : "leads and continuations");
    const std::string expected = reference_escaped(*bytes);
    for (const OutputScan scan : kScans) {
      for (const std::size_t read_size : {std::size_t{0}, std::size_t{1}, std::size_t{3},
                                          std::size_t{35}, std::size_t{4096}, std::size_t{65536},
                                          std::size_t{65537}}) {
        SCOPED_TRACE(::testing::Message() << "portable " << (scan == OutputScan::kPortable)
                                          << ", reads of " << read_size);
        ASSERT_EQ(escaped_in_reads(*bytes, scan, read_size), expected);
      }
    }
  }
}

// Every string of four bytes from an alphabet of the bytes at the edges of
// UTF-8's ranges, one after the other: each sequence of up to four bytes
// meets every neighbour, at every offset of a block.
TEST(OutputTextTest, EveryShortSequenceOfEdgeBytesDecodesAsTheReferenceDoes) {
  const unsigned char alphabet[] = {'\n', '\r', 'A',  0x7f, 0x80, 0x8f, 0x90, 0x9f,
                                    0xa0, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xe1, 0xed,
                                    0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
  std::string bytes;
  for (const unsigned char a : alphabet) {
    for (const unsigned char b : alphabet) {
      for (const unsigned char c : alphabet) {
        for (const unsigned char d : alphabet) bytes += {char(a), char(b), char(c), char(d)};
      }
    }
  }
  const std::string expected = reference_escaped(bytes);
  for (const OutputScan scan : kScans) {
    SCOPED_TRACE(scan == OutputScan::kPortable ? "portable" : "fastest");
    ASSERT_EQ(escaped_in_reads(bytes, scan), expected);
    ASSERT_EQ(escaped_in_reads(bytes, scan, 997), expected);
  }
}

// The edges of the replacement path, each at every offset of a 32- and
// 64-byte block, inside text or inside binary bytes (which the AVX2 scan
// decodes in other blocks than text), with enough bytes after it for the
// blocks to take it or too few, and cut into two reads at every point near
// it.
TEST(OutputTextTest, ReplacementEdgesDecodeAlikeWhereverTheyFallAndWhereverReadsEnd) {
  struct Edge {
    std::string_view name;
    std::string bytes;
    std::string escaped;
  };
  const std::string ok3 = "\xe2\x82\xac";
  const Edge edges[] = {
      {"overlong two-byte", "\xc0\x80", fffd(2)},
      {"overlong c1", "\xc1\xbf", fffd(2)},
      {"overlong three-byte", "\xe0\x9f\xbf", fffd(3)},
      {"smallest three-byte", "\xe0\xa0\x80", "\xe0\xa0\x80"},
      {"overlong four-byte", "\xf0\x8f\xbf\xbf", fffd(4)},
      {"smallest four-byte", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
      {"first surrogate", "\xed\xa0\x80", fffd(3)},
      {"last surrogate", "\xed\xbf\xbf", fffd(3)},
      {"before the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
      {"largest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"past the largest", "\xf4\x90\x80\x80", fffd(4)},
      {"f5", "\xf5\x80\x80\x80", fffd(4)},
      {"f8 five-byte form", "\xf8\x88\x80\x80\x80", fffd(5)},
      {"fe ff", "\xfe\xff", fffd(2)},
      {"three-byte cut by ascii", "\xe2\x82z", fffd(1) + "z"},
      {"four-byte cut by a lead", "\xf0\x9f\x98" + ok3, fffd(1) + ok3},
      {"four-byte cut after its lead", "\xf1z", fffd(1) + "z"},
      {"cut by cr lf", "\xf0\x9f\r\n", fffd(1) + "\\n"},
      {"continuations", "\x80\xbf\x80\xbf\x80", fffd(5)},
      {"valid after invalid", "\xff\xc3\xb1\x80", fffd(1) + "\xc3\xb1" + fffd(1)},
      {"escapes among replacements", "\x80\"\x01\xff\\",
       fffd(1) + "\\\"\\u0001" + fffd(1) + "\\\\"},
      {"cr at the end", "\xff\r", fffd(1) + "\\n"},
  };
  struct Context {
    std::string_view name;
    std::string before;  // up to a block and a half, to put the edge at every offset
    std::string after;
  };
  std::string binary(100, '\0');
  std::mt19937 random(3);
  for (char& c : binary) c = static_cast<char>(0x80 | random());
  const Context contexts[] = {
      {"in text", std::string(100, 't'), std::string(100, 't')},
      {"in binary", binary, binary},
      {"text, then binary", std::string(100, 't'), binary},
  };
  for (const Edge& edge : edges) {
    for (const Context& context : contexts) {
      for (std::size_t offset = 0; offset <= 70; ++offset) {
        for (const std::size_t after : {0u, 2u, 40u, 100u}) {
          const std::string before = context.before.substr(0, offset);
          const std::string bytes = before + edge.bytes + context.after.substr(0, after);
          const std::string expected = reference_escaped(bytes);
          SCOPED_TRACE(::testing::Message() << edge.name << ", " << context.name << ", at "
                                            << offset << ", " << after << " bytes after");
          ASSERT_EQ(reference_escaped(edge.bytes), edge.escaped);
          for (const OutputScan scan : kScans) {
            ASSERT_EQ(escaped_in_reads(bytes, scan), expected);
            for (std::size_t cut = offset > 3 ? offset - 3 : 0;
                 cut <= std::min(bytes.size(), offset + edge.bytes.size() + 3); ++cut) {
              OutputText text(scan);
              text.append(std::string_view(bytes).substr(0, cut));
              text.append(std::string_view(bytes).substr(cut));
              text.finish();
              ASSERT_EQ(text.json_escaped(), expected) << "cut at " << cut;
            }
          }
        }
      }
    }
  }
}

// A sequence the stream's end cuts short is one U+FFFD, whichever read
// brought its bytes.
TEST(OutputTextTest, ASequenceCutByTheEndOfTheStreamIsOneReplacement) {
  const std::string_view cut_short[] = {"\xc3",     "\xe2",         "\xe2\x82",    "\xf0",
                                        "\xf0\x9f", "\xf0\x9f\x98", "\xf4\x8f\xbf"};
  std::string binary(200, '\0');
  std::mt19937 random(5);
  for (char& c : binary) c = static_cast<char>(random());
  for (const std::string_view tail : cut_short) {
    for (const std::string& before : {std::string(), std::string(150, 'x'), binary}) {
      const std::string bytes = before + std::string(tail);
      SCOPED_TRACE(::testing::Message() << tail.size() << " bytes after " << before.size());
      for (const OutputScan scan : kScans) {
        ASSERT_EQ(escaped_in_reads(bytes, scan), reference_escaped(before) + kFffd);
        ASSERT_EQ(escaped_in_reads(bytes, scan, 1), reference_escaped(before) + kFffd);
      }
    }
  }
}

TEST(OutputTextTest, TheFastestScanIsAvx2WhereTheCpuHasIt) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 here: only the portable scan runs";
  EXPECT_EQ(&fastest_scanner(), avx2_scanner());
  EXPECT_NE(avx2_scanner(), &portable_scanner());
}

TEST(OutputTextTest, TakeHandsOverTheEscapedText) {
  OutputText text;
  text.append("line\r\n");
  text.finish();
  EXPECT_EQ(text.json_escaped(), R"(line\n)");
}

}  // namespace
}  // namespace nimbrel::docker_ops
