#include "docker_ops/words.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::docker_ops {
namespace {

using Words = std::vector<std::string>;

struct SplitCase {
  std::string_view text;
  Words words;
};

void expect_words(const SplitCase& c) {
  SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
  const auto result = split_words(c.text);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, c.words);
}

TEST(SplitWordsTest, SeparatesOnUnquotedRunsOfSpaceTabCrLf) {
  const SplitCase cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {"docker", {"docker"}},
      {"docker ps", {"docker", "ps"}},
      {"  docker \t\r\n ps -a  ", {"docker", "ps", "-a"}},
      // Only those four separate; other white space is part of a word.
      {"docker\vps\f-a", {"docker\vps\f-a"}},
      {"docker\xc2\xa0ps", {"docker\xc2\xa0ps"}},
  };
  for (const SplitCase& c : cases) expect_words(c);
}

TEST(SplitWordsTest, AppliesShellQuotingRules) {
  const SplitCase cases[] = {
      // Single quotes: everything ordinary, backslashes and double quotes too.
      {"echo 'a b'", {"echo", "a b"}},
      {R"(echo 'a\b' 'say "hi"')", {"echo", R"(a\b)", R"(say "hi")"}},
      {"echo 'a\\\nb'", {"echo", "a\\\nb"}},
      {R"(echo 'it'\''s')", {"echo", "it's"}},
      // Double quotes: only \" \\ \$ \` and backslash-newline are special.
      {R"(echo "a b")", {"echo", "a b"}},
      {R"(echo "\"\\\$\`")", {"echo", R"("\$`)"}},
      {R"(echo "\a\n\'")", {"echo", R"(\a\n\')"}},
      {R"(echo "it's")", {"echo", "it's"}},
      {"echo \"a\\\nb\"", {"echo", "ab"}},
      {"echo \"a\nb\"", {"echo", "a\nb"}},
      // Outside quotes a backslash makes the next byte ordinary.
      {R"(echo a\ b)", {"echo", "a b"}},
      {R"(echo \'a\' \"b\")", {"echo", "'a'", "\"b\""}},
      {R"(echo \\)", {"echo", "\\"}},
      {"echo a\\\tb", {"echo", "a\tb"}},
      // Outside quotes backslash-newline disappears and joins the word.
      {"docker \\\nps", {"docker", "ps"}},
      {"doc\\\nker ps", {"docker", "ps"}},
      {"docker ps \\\n", {"docker", "ps"}},
      // Quoted parts and plain parts join into one word.
      {R"(--name="my app"'s'x)", {"--name=my appsx"}},
      {R"(a"b"'c'd)", {"abcd"}},
  };
  for (const SplitCase& c : cases) expect_words(c);
}

TEST(SplitWordsTest, WordOfQuotesAloneIsAnEmptyArgument) {
  const SplitCase cases[] = {
      {R"(docker run "" x)", {"docker", "run", "", "x"}},
      {R"(docker run '' x)", {"docker", "run", "", "x"}},
      {R"(docker "''")", {"docker", "''"}},
      {R"(docker ""'')", {"docker", ""}},
      {R"(docker '')", {"docker", ""}},
      {R"("")", {""}},
      // A line continuation alone makes no word at all.
      {"docker \\\n x", {"docker", "x"}},
  };
  for (const SplitCase& c : cases) expect_words(c);
}

TEST(SplitWordsTest, ShellOperatorsAndExpansionsStayOrdinaryCharacters) {
  const SplitCase cases[] = {
      {"docker ps; rm -rf /", {"docker", "ps;", "rm", "-rf", "/"}},
      {"docker ps | sh", {"docker", "ps", "|", "sh"}},
      {"docker ps && reboot &", {"docker", "ps", "&&", "reboot", "&"}},
      {"docker run $HOME ${X} $(id) `id`", {"docker", "run", "$HOME", "${X}", "$(id)", "`id`"}},
      {"docker ps > /tmp/x 2>&1 < y", {"docker", "ps", ">", "/tmp/x", "2>&1", "<", "y"}},
      {"docker images * ~ #comment", {"docker", "images", "*", "~", "#comment"}},
      {R"(docker run "$HOME")", {"docker", "run", "$HOME"}},
  };
  for (const SplitCase& c : cases) expect_words(c);
}

TEST(SplitWordsTest, UnclosedQuoteOrFinalBackslashFailsWithReason) {
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"docker run 'abc", "unclosed single quote"},
      {"docker run '", "unclosed single quote"},
      {R"(docker run "abc)", "unclosed double quote"},
      {R"(docker run "abc\")", "unclosed double quote"},
      {R"(docker run "a'b)", "unclosed double quote"},
      {R"(docker run 'a"b' "c)", "unclosed double quote"},
      {R"(docker ps \)", "backslash at end of command"},
      {R"(docker ps a\)", "backslash at end of command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    const auto result = split_words(c.text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(result.code(), Errc::kBadInput);
  }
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
