#include "frame/request_body.h"

#include <gtest/gtest.h>

namespace nimbrel::frame {
namespace {

TEST(RequestBodyTest, OnlyAJsonObjectIsAccepted) {
  struct Case {
    std::string body;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"textoComando":"docker ps"})", true},
      {"{}", true},
      {" {\"a\":1} \n", true},
      {"", false},
      {"[]", false},
      {R"("docker ps")", false},
      {"null", false},
      {"{", false},
      {R"({"a":1} {"b":2})", false},
      {"{\"a\":\"\xff\"}", false},           // invalid UTF-8
      {R"({"a":"\ud800"})", false},          // lone surrogate
      {std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), false},
      {"{\"a\":" + std::string(kMaxJsonDepth + 10, '[') + std::string(kMaxJsonDepth + 10, ']') +
           "}",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    const auto result = read_json_object(c.body);
    EXPECT_EQ(result.ok(), c.accepted);
    if (!result.ok()) EXPECT_FALSE(result.error().empty());
  }
}

TEST(RequestBodyTest, DuplicateMemberKeepsTheLastValue) {
  const auto result = read_json_object(R"({"a":"first","a":"last"})");
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->at("a").as_string(), "last");
}

TEST(RequestBodyTest, HugeNumbersParse) {
  const auto result = read_json_object(R"({"a":1e400,"b":123456789012345678901234567890})");
  ASSERT_TRUE(result.ok()) << result.error();
}

}  // namespace
}  // namespace nimbrel::frame
