#include "docker_ops/words.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::docker_ops {
namespace {

using Words = std::vector<std::string>;

// The cases the web console's splitter is tested against too, so that the
// page routes a command line as the service splits it.
boost::json::value split_cases() {
  std::ifstream file(NIMBREL_WORD_SPLITTING_CASES);
  std::stringstream text;
  text << file.rdbuf();
  return boost::json::parse(text.str());
}

std::string text_of(const boost::json::value& value) {
  const boost::json::string& text = value.as_string();
  return {text.data(), text.size()};
}

TEST(SplitWordsTest, SplitsEverySharedCaseOrFailsWithItsReason) {
  const boost::json::value cases = split_cases();
  std::size_t checked = 0;
  for (const boost::json::value& group : cases.at("groups").as_array()) {
    SCOPED_TRACE(text_of(group.at("group")));
    for (const boost::json::value& value : group.at("cases").as_array()) {
      const boost::json::object& c = value.as_object();
      const std::string text = text_of(c.at("text"));
      SCOPED_TRACE(::testing::PrintToString(text));
      const auto result = split_words(text);
      if (const boost::json::value* error = c.if_contains("error")) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), text_of(*error));
        EXPECT_EQ(result.kind(), FailureKind::kBadInput);
      } else {
        ASSERT_TRUE(result.ok()) << result.error();
        Words words;
        for (const boost::json::value& word : c.at("words").as_array()) words.push_back(text_of(word));
        EXPECT_EQ(*result, words);
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 40U) << "the shared cases were read";
}

TEST(SplitWordsLenientTest, GivesSpansIncludingQuotesAndNeverFails) {
  const struct {
    std::string_view text;
    std::vector<WordSpan> spans;
  } cases[] = {
      {"docker  ps", {{"docker", 0, 6}, {"ps", 8, 10}}},
      {R"( 'a b'"c" x)", {{"a bc", 1, 9}, {"x", 10, 11}}},
      {R"(a "" b)", {{"a", 0, 1}, {"", 2, 4}, {"b", 5, 6}}},
      {"\\\nab", {{"ab", 2, 4}}},
      // Unclosed quotes run to the end; a final backslash is kept.
      {R"(docker login -p 'se cret)", {{"docker", 0, 6}, {"login", 7, 12}, {"-p", 13, 15},
                                         {"se cret", 16, 24}}},
      {R"(x "a\"b)", {{"x", 0, 1}, {"a\"b", 2, 7}}},
      {R"(x a\)", {{"x", 0, 1}, {"a\\", 2, 4}}},
      {R"(x "a\)", {{"x", 0, 1}, {"a\\", 2, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    const std::vector<WordSpan> spans = split_words_lenient(c.text);
    ASSERT_EQ(spans.size(), c.spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(spans[i].word, c.spans[i].word);
      EXPECT_EQ(spans[i].begin, c.spans[i].begin);
      EXPECT_EQ(spans[i].end, c.spans[i].end);
    }
  }
}

TEST(LenientWordReaderTest, GivesTheLenientSpansOneAtATimeThenNothing) {
  const std::string_view texts[] = {R"(docker login -p 'se cret)", "\\\n\\\n ab \\\n", R"(x "a\)",
                                    "", "  \t"};
  for (std::string_view text : texts) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    const std::vector<WordSpan> spans = split_words_lenient(text);
    LenientWordReader reader(text);
    for (const WordSpan& span : spans) {
      const auto read = reader.next();
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->word, span.word);
      EXPECT_EQ(read->begin, span.begin);
      EXPECT_EQ(read->end, span.end);
    }
    EXPECT_FALSE(reader.next().has_value());
    EXPECT_FALSE(reader.next().has_value());
  }
}

// Long texts, where the words are many and some are longer than a short
// string holds in place.
TEST(SplitWordsTest, SplitsEveryWordOfALongText) {
  std::string text = "docker";
  Words expected = {"docker"};
  for (int i = 0; i < 30000; ++i) {
    const std::string value =
        "VAR_" + std::to_string(i) + "=" + std::string(static_cast<std::size_t>(i % 40), 'v');
    if (i % 3 == 0) {
      text += " -e '" + value + " x'";
    } else if (i % 3 == 1) {
      text += "\t\\\n-e \"" + value + "\"";
    } else {
      text += " -e " + value;
    }
    expected.push_back("-e");
    expected.push_back(i % 3 == 0 ? value + " x" : value);
  }
  const auto words = split_words(text);
  ASSERT_TRUE(words.ok()) << words.error();
  EXPECT_EQ(*words, expected);
}

TEST(SplitWordsLenientTest, AgreesWithStrictSplitWhereThatSucceeds) {
  const std::string_view texts[] = {
      R"(docker run --name "a b" 'c d' e\ f "" x)",
      "docker \\\n ps \"a\\\nb\"",
      R"(docker "\$x" '\$x' \$x)",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    const auto strict = split_words(text);
    ASSERT_TRUE(strict.ok());
    Words lenient;
    for (const WordSpan& span : split_words_lenient(text)) lenient.push_back(span.word);
    EXPECT_EQ(lenient, *strict);
  }
}

}  // namespace
}  // namespace nimbrel::docker_ops
