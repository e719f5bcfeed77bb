#include "frame/json_members.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

namespace nimbrel::frame {
namespace {

std::string joined(const std::vector<std::string>& pieces) {
  std::string text;
  for (const auto& piece : pieces) text += piece;
  return text;
}

TEST(JsonMembersTest, WritesMembersInCallOrderAsOneJsonObject) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::string json;
  } cases[] = {
      {"no members", JsonMembers().close(), "{}"},
      {"one of each kind",
       JsonMembers()
           .boolean("success", false)
           .text("type", "error")
           .escaped_text("stdout", {"a\\n", "b"})
           .integer("returncode", -9)
           .close(),
       R"({"success":false,"type":"error","stdout":"a\nb","returncode":-9})"},
      {"text is escaped, names too",
       JsonMembers().text("say \"x\"", "tab\there \\ \xc3\xb1").close(),
       R"({"say \"x\"":"tab\there \\ ñ"})"},
      {"empty spliced text, then more members",
       JsonMembers().escaped_text("stdout", {}).escaped_text("stderr", {""}).boolean("b", true).close(),
       R"({"stdout":"","stderr":"","b":true})"},
      {"a line end after the object", JsonMembers().integer("n", 0).close("\n"), "{\"n\":0}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string json = joined(c.pieces);
    EXPECT_EQ(json, c.json);
    EXPECT_NO_THROW(boost::json::parse(json.substr(0, json.find_last_of('}') + 1)));
  }
}

TEST(JsonMembersTest, SplicedPiecesAreMovedNotCopied) {
  // A large output must reach the reply without a second copy of it.
  std::vector<std::string> output;
  output.emplace_back(64 * 1024, 'x');
  const char* const data = output[0].data();
  std::vector<std::string> pieces = JsonMembers()
                                        .boolean("success", true)
                                        .escaped_text("stdout", std::move(output))
                                        .integer("returncode", 0)
                                        .close();
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], R"({"success":true,"stdout":")");
  EXPECT_EQ(pieces[1].data(), data);
  EXPECT_EQ(pieces[2], R"(","returncode":0})");
}

}  // namespace
}  // namespace nimbrel::frame
