#include "frame/cors.h"

#include <gtest/gtest.h>

#include <map>

namespace nimbrel::frame {
namespace {

using Kind = CorsDecision::Kind;
using HeaderMap = std::map<std::string, std::string>;

HeaderMap as_map(const CorsDecision& decision) {
  HeaderMap map;
  for (const auto& [name, value] : decision.headers) {
    EXPECT_TRUE(map.emplace(name, value).second) << "header twice: " << name;
  }
  return map;
}

const std::vector<std::string> kListed = {"http://localhost:3000", "https://app.example:8443"};

TEST(CorsTest, DecisionTable) {
  struct Case {
    const char* name;
    CorsRequest request;
    std::vector<std::string> allowed;
    Kind kind;
    HeaderMap headers;
  };
  const std::string origin = "http://localhost:3000";
  const HeaderMap named = {{"Access-Control-Allow-Origin", origin},
                           {"Access-Control-Allow-Credentials", "true"},
                           {"Vary", "Origin"}};
  HeaderMap preflight = named;
  // A page can read a 503's Retry-After and a 405's Allow.
  HeaderMap passed = named;
  passed["Access-Control-Expose-Headers"] = "Retry-After, Allow";
  preflight["Access-Control-Allow-Methods"] = "POST";
  preflight["Access-Control-Max-Age"] = "600";
  HeaderMap preflight_with_headers = preflight;
  preflight_with_headers["Access-Control-Allow-Headers"] = "content-type, x-trace";

  const Case cases[] = {
      {"no origin passes untouched", {"POST", std::nullopt}, kListed, Kind::kPass, {}},
      {"no origin with empty list", {"POST", std::nullopt}, {}, Kind::kPass, {}},
      {"listed origin is named", {"POST", origin}, kListed, Kind::kPass, passed},
      {"foreign origin", {"POST", "http://localhost:3001"}, kListed, Kind::kRefuse, {}},
      {"origin compared exactly, not by prefix", {"POST", "http://localhost:30"}, kListed,
       Kind::kRefuse, {}},
      {"trailing slash is another text", {"POST", "http://localhost:3000/"}, kListed,
       Kind::kRefuse, {}},
      {"case matters", {"POST", "HTTP://localhost:3000"}, kListed, Kind::kRefuse, {}},
      {"null origin", {"POST", "null"}, kListed, Kind::kRefuse, {}},
      {"empty list refuses every origin", {"POST", origin}, {}, Kind::kRefuse, {}},
      {"several Origin fields", {"POST", origin, std::nullopt, std::nullopt, true}, kListed,
       Kind::kRefuse, {}},
      {"preflight without requested headers", {"OPTIONS", origin, "POST"}, kListed,
       Kind::kPreflight, preflight},
      {"preflight echoes requested headers exactly",
       {"OPTIONS", origin, "POST", "content-type, x-trace"}, kListed, Kind::kPreflight,
       preflight_with_headers},
      {"preflight from foreign origin", {"OPTIONS", "http://evil.test", "POST"}, kListed,
       Kind::kRefuse, {}},
      {"OPTIONS without request method is no preflight", {"OPTIONS", origin}, kListed,
       Kind::kPass, passed},
      {"request method header on a POST is no preflight", {"POST", origin, "POST"}, kListed,
       Kind::kPass, passed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CorsDecision decision = decide_cors(c.request, c.allowed);
    EXPECT_EQ(decision.kind, c.kind);
    EXPECT_EQ(as_map(decision), c.headers);
  }
}

TEST(CorsTest, PreflightGrantsTheRequestedMethodByName) {
  // With credentials a "*" would be read literally, so the method is named.
  const auto decision = decide_cors({"OPTIONS", "http://localhost:3000", "DELETE"}, kListed);
  EXPECT_EQ(as_map(decision).at("Access-Control-Allow-Methods"), "DELETE");
}

}  // namespace
}  // namespace nimbrel::frame
