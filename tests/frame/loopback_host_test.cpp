#include "frame/loopback_host.h"

#include <gtest/gtest.h>

namespace nimbrel::frame {
namespace {

TEST(LoopbackHostTest, OnlyLoopbackNamesWithAnyPortPass) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:5001", true},
      {"127.0.0.1:", true},  // an empty port is allowed by the Host grammar
      {"localhost", true},
      {"LocalHost:5001", true},
      {"app.localhost", true},
      {"a.b-c.APP.LOCALHOST:3000", true},
      {"[::1]", true},
      {"[::1]:5001", true},
      {"attacker.example:5001", false},
      {"attacker.example", false},
      {"127.0.0.1.attacker.example", false},
      {"localhost.attacker.example", false},
      {"evillocalhost", false},
      {".localhost", false},
      {"a..localhost", false},
      {"a b.localhost", false},
      {"localhost.", false},
      {"127.0.0.2", false},
      {"0.0.0.0:5001", false},
      {"::1", false},
      {"[::1", false},
      {"[::2]:5001", false},
      {"127.0.0.1:50x1", false},
      {"localhost:5001:5001", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_loopback_host(c.host), c.loopback);
  }
}

}  // namespace
}  // namespace nimbrel::frame
