#include "docker_ops/terminal_messages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace nimbrel::docker_ops {
namespace {

struct SizeCase {
  std::string_view text;
  std::optional<WindowSize> size;  // nullopt: refused
  std::string_view problem = {};   // a part of the refusal's text
};

// The size the case wants, or a bad-input refusal that says its problem.
void expect_size(const Result<WindowSize>& size, const SizeCase& c) {
  ASSERT_EQ(size.ok(), c.size.has_value());
  if (size) {
    EXPECT_EQ(*size, *c.size);
  } else {
    EXPECT_NE(size.error().find(c.problem), std::string::npos) << size.error();
    EXPECT_EQ(size.kind(), FailureKind::kBadInput);
  }
}

TEST(TerminalMessagesTest, FirstMessageIsAnObjectWithABoundedWindowSize) {
  const SizeCase cases[] = {
      {R"({"textoComando":"docker ps","cols":80,"rows":24})", WindowSize{80, 24}},
      {R"({"cols":1,"rows":1})", WindowSize{1, 1}},
      {R"({"cols":1000,"rows":1000,"other":[1]})", WindowSize{1000, 1000}},
      {R"({"cols":80,"rows":24,"cols":90})", WindowSize{90, 24}},
      {R"({"cols":0,"rows":24})", std::nullopt, "cols must be"},
      {R"({"cols":1001,"rows":24})", std::nullopt, "cols must be"},
      {R"({"cols":80,"rows":-1})", std::nullopt, "rows must be"},
      {R"({"cols":80,"rows":65560})", std::nullopt, "rows must be"},
      {R"({"cols":80.0,"rows":24})", std::nullopt, "cols must be"},
      {R"({"cols":80.5,"rows":24})", std::nullopt, "cols must be"},
      {R"({"cols":"80","rows":24})", std::nullopt, "cols must be"},
      {R"({"cols":null,"rows":24})", std::nullopt, "cols must be"},
      {R"({"cols":18446744073709551615,"rows":24})", std::nullopt, "cols must be"},
      {R"({"rows":24})", std::nullopt, "cols is missing"},
      {R"({"cols":80})", std::nullopt, "rows is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto message = parse_first_message(c.text);
    ASSERT_TRUE(message) << message.error();
    expect_size(window_size_of(*message), c);
  }
}

TEST(TerminalMessagesTest, FirstMessageThatIsNoJsonObjectIsRefused) {
  for (std::string_view text : {"", "not json", "[1,2]", "\"docker ps\"", "{\"a\":", "{}{}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_first_message(text));
  }
  EXPECT_TRUE(parse_first_message("{}"));
}

TEST(TerminalMessagesTest, ResizeIsTheOnlyLaterTextMessage) {
  const SizeCase cases[] = {
      {R"({"resize":{"cols":132,"rows":50}})", WindowSize{132, 50}},
      {R"({"resize":{"rows":50,"cols":132},"x":1})", WindowSize{132, 50}},
      {R"({"resize":{"cols":0,"rows":50}})", std::nullopt, "cols must be"},
      {R"({"resize":{"cols":132}})", std::nullopt, "rows is missing"},
      {R"({"resize":[132,50]})", std::nullopt, "resize"},
      {R"({"resize":null})", std::nullopt, "resize"},
      {R"({"cols":132,"rows":50})", std::nullopt, "resize"},
      {R"({"textoComando":"docker ps","cols":80,"rows":24})", std::nullopt, "resize"},
      {"resize", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    expect_size(parse_resize(c.text), c);
  }
}

}  // namespace
}  // namespace nimbrel::docker_ops
