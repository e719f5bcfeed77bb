#include "docker_ops/given.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <string_view>

namespace nimbrel::docker_ops {
namespace {

TEST(IsGivenTest, OnlyNonEmptyNonZeroNonFalseValuesAreGiven) {
  const struct {
    std::string_view json;
    bool given;
  } cases[] = {
      {"null", false},     {"false", false},  {"true", true},     {"0", false},
      {"0.0", false},      {"-0.0", false},   {"0e10", false},    {"-0", false},
      {"1", true},         {"-1", true},      {"1e-300", true},   {"18446744073709551615", true},
      {R"("")", false},    {R"(" ")", true},  {R"("0")", true},   {R"("false")", true},
      {"[]", false},       {"[0]", true},     {"[null]", true},   {"{}", false},
      {R"({"a":1})", true}, {R"({"a":null})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const boost::json::value value = boost::json::parse(c.json);
    EXPECT_EQ(is_given(&value), c.given);
  }
}

TEST(IsGivenTest, UnsignedZeroIsNotGivenEither) {
  // The parser makes int64 of small numbers; uint64 only appears past INT64_MAX
  // or when a value is built in code.
  const boost::json::value zero(std::uint64_t{0});
  const boost::json::value one(std::uint64_t{1});
  EXPECT_FALSE(is_given(&zero));
  EXPECT_TRUE(is_given(&one));
}

TEST(IsGivenTest, AbsentMemberIsNotGiven) { EXPECT_FALSE(is_given(nullptr)); }

}  // namespace
}  // namespace nimbrel::docker_ops
