#include "docker_ops/console_line.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <iterator>
#include <string>
#include <string_view>

namespace nimbrel::docker_ops {
namespace {

struct MaskCase {
  std::string_view text;
  std::string_view shown;
};

void expect_masks(const MaskCase* begin, const MaskCase* end) {
  for (const MaskCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c->text)));
    EXPECT_EQ(mask_login_password(c->text), c->shown);
  }
}

TEST(MaskLoginPasswordTest, HidesEveryFormOfPasswordOption) {
  const MaskCase cases[] = {
      {"docker login -u alice -p s3cret 127.0.0.1:5000", "docker login -u alice -p *** 127.0.0.1:5000"},
      {"docker login -ps3cret", "docker login -p***"},
      {"docker login --password s3cret -u alice", "docker login --password *** -u alice"},
      {"docker login --password=s3cret -u alice", "docker login --password=*** -u alice"},
      {"docker login -p s3cret -p again", "docker login -p *** -p ***"},
      {"docker\tlogin\n-p\ts3cret", "docker\tlogin\n-p\t***"},
      // Quoted values: the whole quoted word; a word with the value attached is
      // shown as its option and the mask, whatever its quoting, so no
      // half-open quote is left behind.
      {"docker login -p 'my s3cret' -u alice", "docker login -p *** -u alice"},
      {R"(docker login -p "a b"'c' x)", "docker login -p *** x"},
      {R"(docker login --password="my s3cret" x)", "docker login --password=*** x"},
      {R"(docker login -p"my s3cret" x)", "docker login -p*** x"},
      {R"(docker login "-pmy s3cret" x)", "docker login -p*** x"},
      {R"(docker login '--password=my s3cret' x)", "docker login --password=*** x"},
      {R"(docker login -\p\ s3cret x)", "docker login -p*** x"},
      // White space around the command, as the command is trimmed before it runs.
      {"  docker login -p s3cret \n", "  docker login -p *** \n"},
      {"\xc2\xa0" "docker login -p s3cret" "\xe3\x80\x80", "\xc2\xa0" "docker login -p ***" "\xe3\x80\x80"},
  };
  expect_masks(std::begin(cases), std::end(cases));
}

TEST(MaskLoginPasswordTest, FindsLoginAfterGlobalOptions) {
  const MaskCase cases[] = {
      {"docker --debug login -p s3cret", "docker --debug login -p ***"},
      {"docker -D --tls login -ps3cret", "docker -D --tls login -p***"},
      {"docker -H unix:///run/d.sock --config /tmp/c login -p s3cret",
       "docker -H unix:///run/d.sock --config /tmp/c login -p ***"},
      {"docker --context=ctx -l debug login --password s3cret",
       "docker --context=ctx -l debug login --password ***"},
      {"docker --tlscacert ca --tlscert c --tlskey k --host h --log-level info login -p s3cret",
       "docker --tlscacert ca --tlscert c --tlskey k --host h --log-level info login -p ***"},
      {"docker -c ctx login -p s3cret", "docker -c ctx login -p ***"},
      // Grouped short options: the value belongs to the last letter, or is
      // attached to it.
      {"docker -Dl debug login -p s3cret", "docker -Dl debug login -p ***"},
      {"docker -Hunix:///x login -p s3cret", "docker -Hunix:///x login -p ***"},
  };
  expect_masks(std::begin(cases), std::end(cases));
}

TEST(MaskLoginPasswordTest, MasksEvenWhenTheTextCannotBeSplit) {
  const MaskCase cases[] = {
      {"docker login -p s3cret 'unclosed", "docker login -p *** 'unclosed"},
      {R"(docker login -p s3cret "unclosed)", R"(docker login -p *** "unclosed)"},
      {R"(docker login -p s3cret \)", R"(docker login -p *** \)"},
      {"docker login -p 'unclosed s3cret", "docker login -p ***"},
  };
  expect_masks(std::begin(cases), std::end(cases));
}

TEST(MaskLoginPasswordTest, LeavesEverythingButLoginPasswordsAlone) {
  const std::string_view texts[] = {
      "docker run -p 8080:80 nginx",
      "docker run --password=x img",
      "docker ps",
      "docker login -u alice 127.0.0.1:5000",
      "docker login --password-stdin",
      "docker login -p",                    // no value follows
      "docker logins -p s3cret",
      "Docker login -p s3cret",             // not docker: never run
      "dockerlogin -p s3cret",
      "docker -H login -p s3cret",          // `login` is the value of -H here
      "docker -- login -p s3cret",          // after `--` nothing is an option
      "docker login -- -p s3cret",
      "",
      "   ",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(::testing::PrintToString(std::string(text)));
    EXPECT_EQ(mask_login_password(text), text);
  }
}

TEST(ConsoleLineTest, WritesTextAfterTwoSpaces) {
  const boost::json::value text = "docker ps -a";
  EXPECT_EQ(console_line(&text), "Comando recibido:  docker ps -a\n");
  const boost::json::value empty = "";
  EXPECT_EQ(console_line(&empty), "Comando recibido:  \n");
  const boost::json::value letters = "docker run \xc3\xb1 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0";
  EXPECT_EQ(console_line(&letters),
            "Comando recibido:  docker run \xc3\xb1 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0\n");
}

TEST(ConsoleLineTest, EscapesControlCharactersSoEachRequestIsOneLine) {
  const struct {
    std::string text;
    std::string_view shown;
  } cases[] = {
      {"docker ps\nrm -rf /", R"(docker ps\nrm -rf /)"},
      {"a\r\nb\tc", R"(a\r\nb\tc)"},
      {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
      {std::string("nul\0bel\a", 8), R"(nul\x00bel\x07)"},
      {"\x1f\x7f", R"(\x1f\x7f)"},
      {"c1 \xc2\x80\xc2\x85\xc2\x9b\xc2\x9f", R"(c1 \x80\x85\x9b\x9f)"},
      {"not c1 \xc2\xa0\xc2\xbf", "not c1 \xc2\xa0\xc2\xbf"},
      // Not valid UTF-8 (a request body never is, but a value built in code
      // may be): no raw byte reaches the terminal either.
      {"bad \xff\xc2", R"(bad \xff\xc2)"},
      {"docker login -p s3cret\x1b[2J", "docker login -p ***"},
      {"docker login\n-p\ns3cret\nx", R"(docker login\n-p\n***\nx)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    const boost::json::value value(boost::json::string_view(c.text.data(), c.text.size()));
    EXPECT_EQ(console_line(&value), "Comando recibido:  " + std::string(c.shown) + "\n");
  }
}

// Printable text is passed over eight bytes at a time: a control character
// is found wherever it falls in or between those blocks, and in a long text.
TEST(ConsoleLineTest, EscapesAControlCharacterAtEveryPlaceOfALongText) {
  const struct {
    std::string character;
    std::string_view shown;
  } controls[] = {
      {"\x01", R"(\x01)"}, {"\x1f", R"(\x1f)"},     {"\x7f", R"(\x7f)"},
      {"\n", R"(\n)"},     {"\xc2\x85", R"(\x85)"}, {"\xff", R"(\xff)"},
  };
  const std::size_t places[] = {0, 1, 6, 7, 8, 9, 15, 16, 17, 20, 4096};
  for (const auto& control : controls) {
    for (const std::size_t at : places) {
      SCOPED_TRACE(::testing::PrintToString(control.character) + " at " + std::to_string(at));
      std::string text(at, 'a');
      text += control.character;
      text += std::string(23, '~');
      const boost::json::value value(boost::json::string_view(text.data(), text.size()));
      EXPECT_EQ(console_line(&value), "Comando recibido:  " + std::string(at, 'a') +
                                          std::string(control.shown) + std::string(23, '~') + "\n");
    }
  }
}

TEST(ConsoleLineTest, MasksAPasswordAtTheEndOfALongLogin) {
  std::string text = "docker login";
  std::string shown = text;
  for (int i = 0; i < 20000; ++i) {
    text += " -u alice";
    shown += " -u alice";
  }
  text += " -p 's3 cret'";
  shown += " -p ***";
  const boost::json::value value(boost::json::string_view(text.data(), text.size()));
  EXPECT_EQ(console_line(&value), "Comando recibido:  " + shown + "\n");
}

TEST(ConsoleLineTest, WritesAbsentAsNullAndOtherValuesAsJson) {
  EXPECT_EQ(console_line(nullptr), "Comando recibido:  null\n");
  const struct {
    std::string_view json;
    std::string_view shown;
  } cases[] = {
      {"null", "null"},
      {"false", "false"},
      {"0", "0"},
      {"42", "42"},
      {R"(["docker","ps"])", R"(["docker","ps"])"},
      {R"({"a":1})", R"({"a":1})"},
      {R"(["a\nb"])", R"(["a\nb"])"},
      // The JSON form leaves DEL and C1 raw; they are escaped like in text.
      {R"(["\u007f\u009b"])", R"(["\x7f\x9b"])"},
      // Only text is masked: other values are never run.
      {R"(["docker login -p s3cret"])", R"(["docker login -p s3cret"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const boost::json::value value = boost::json::parse(c.json);
    EXPECT_EQ(console_line(&value), "Comando recibido:  " + std::string(c.shown) + "\n");
  }
}

}  // namespace
}  // namespace nimbrel::docker_ops
