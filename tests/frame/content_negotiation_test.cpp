#include "frame/content_negotiation.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace nimbrel::frame {
namespace {

constexpr std::string_view kNdjson = "application/x-ndjson";
constexpr std::string_view kJson = "application/json";

TEST(PrefersNamed, NamedTypeWinsOnlyWithTheHighestNonZeroWeight) {
  struct Case {
    std::vector<std::string_view> accept;
    bool named_wins;
  };
  const Case cases[] = {
      {{}, false},
      {{"application/json"}, false},
      {{"*/*"}, false},
      {{"application/*"}, false},
      {{"application/x-ndjson-seq"}, false},
      {{"application/x-ndjson"}, true},
      {{"APPLICATION/X-NDJSON"}, true},
      {{"application/x-ndjson; q=0"}, false},
      {{"application/x-ndjson;q=0.000"}, false},
      {{"application/x-ndjson;q=0.001"}, true},
      {{"application/json, application/x-ndjson;q=0.1"}, false},
      {{"application/json;q=0.5, application/x-ndjson;q=0.6"}, true},
      {{"application/x-ndjson;q=0.5, */*;q=0.6"}, false},
      {{"application/x-ndjson;q=0.5, application/*;q=0.6"}, false},
      {{"application/x-ndjson;q=0.5, application/*;q=0.5"}, true},  // a tie goes to the named
      {{"application/x-ndjson, */*"}, true},
      {{"text/html, application/x-ndjson;q=0.9"}, true},  // JSON not acceptable at all
      {{"application/json", "application/x-ndjson"}, true},
      {{"application/json;q=0.9", "application/x-ndjson;q=0.2"}, false},
      {{"application/x-ndjson;Q=0"}, false},
      {{"application/x-ndjson ; q = 0.7 , application/json;q=0.6"}, true},
      // Separators inside a quoted value split nothing.
      {{R"(application/json;x="a,application/x-ndjson", text/plain)"}, false},
      {{R"(application/x-ndjson;x="a;q=0", application/json;q=0.9)"}, true},
      {{R"(application/x-ndjson;x="a\",b";q=0.2, application/json;q=0.1)"}, true},
      // A weight that is no qvalue drops its entry.
      {{"application/x-ndjson;q=2"}, false},
      {{"application/x-ndjson;q=1.5"}, false},
      {{"application/x-ndjson;q=0.5000"}, false},
      {{"application/x-ndjson;q=abc"}, false},
      {{"application/x-ndjson, application/json;q=x"}, true},
      // Extensions after the weight do not change it.
      {{"application/x-ndjson;q=0.3;q=1, application/json;q=0.5"}, false},
      // The first naming of the type counts.
      {{"application/x-ndjson;q=0, application/x-ndjson"}, false},
      {{", ,application/x-ndjson,"}, true},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (auto value : c.accept) trace += std::string(value) + " | ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(prefers_named(c.accept, kNdjson, kJson), c.named_wins);
  }
}

}  // namespace
}  // namespace nimbrel::frame
