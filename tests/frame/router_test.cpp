// The router's one decision on a request's header: refused (and how), a
// preflight answered by the frame, or routed to a handler with the
// cross-origin fields to add, whether the body is read, and a queue ticket;
// the body policy and the admission of a route are independent.

#include "frame/router.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::frame {
namespace {

constexpr const char* kOrigin = "http://localhost:3000";

std::string field(const ReplyFields& fields, std::string_view name) {
  for (const auto& [key, value] : fields) {
    if (key == name) return value;
  }
  return "";
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() : router_(settings(), 1) {
    router_.add_route({http::verb::post, "/execute", nothing_, BodyPolicy::kRead,
                       Admission::kQueued});
    router_.add_route({http::verb::post, "/notes", nothing_, BodyPolicy::kRead});
    router_.add_route({http::verb::post, "/tick", nothing_, BodyPolicy::kDrop,
                       Admission::kQueued});
    router_.add_route(http::verb::get, "/doc", nothing_);
  }

  static Settings settings() {
    Settings settings;
    settings.allow_origins = {kOrigin};
    return settings;
  }

  static Request header(http::verb method, std::string target, ReplyFields fields) {
    Request request(method, target, 11);
    request.set(http::field::host, "127.0.0.1:5001");
    for (auto& [name, value] : fields) {
      if (name == "Host") {
        request.set(http::field::host, value);
      } else {
        request.insert(name, value);
      }
    }
    return request;
  }

  Handler nothing_ = [](const Request&) -> boost::asio::awaitable<Reply> { co_return Reply{}; };
  Router router_;
};

TEST_F(RouterTest, DecidesEachRequestOnceOnItsHeader) {
  enum class Kind { kRefusal, kPreflight, kRouted };
  struct Case {
    const char* name;
    http::verb method;
    std::string target;
    ReplyFields fields;
    Kind kind;
    int status = 0;            // of a refusal
    bool cors = false;         // the origin is named in the fields
    std::string allow = "";    // a 405's Allow
    bool reads_body = false;   // of a routed request
    bool queued = false;       // a routed request holds a ticket
    bool queue_full = false;   // the queue's one ticket is out beforehand
  };
  const ReplyFields listed = {{"Origin", kOrigin}};
  const Case cases[] = {
      {"foreign Host", http::verb::post, "/execute", {{"Host", "attacker.example"}}, Kind::kRefusal,
       421},
      {"foreign authority", http::verb::post, "http://attacker.example/execute", {},
       Kind::kRefusal, 421},
      {"loopback authority, foreign Host", http::verb::get, "http://localhost:5001/doc",
       {{"Host", "attacker.example"}}, Kind::kRouted},
      {"foreign Host before a foreign origin", http::verb::get, "/doc",
       {{"Host", "attacker.example"}, {"Origin", "http://evil.test"}}, Kind::kRefusal, 421},
      {"foreign origin", http::verb::post, "/execute", {{"Origin", "http://evil.test"}},
       Kind::kRefusal, 403},
      {"two origins", http::verb::post, "/execute", {{"Origin", kOrigin}, {"Origin", kOrigin}},
       Kind::kRefusal, 403},
      {"preflight", http::verb::options, "/execute",
       {{"Origin", kOrigin}, {"Access-Control-Request-Method", "POST"}}, Kind::kPreflight, 0,
       true},
      {"preflight before routing", http::verb::options, "/nothing",
       {{"Origin", kOrigin}, {"Access-Control-Request-Method", "PUT"}}, Kind::kPreflight, 0, true},
      {"no such path", http::verb::get, "/nothing", listed, Kind::kRefusal, 404, true},
      {"wrong method", http::verb::put, "/execute", listed, Kind::kRefusal, 405, true, "POST"},
      {"OPTIONS without a preflight", http::verb::options, "/doc", {}, Kind::kRefusal, 405, false,
       "GET, HEAD"},
      {"routed from a listed origin", http::verb::post, "/execute?x=1", listed, Kind::kRouted, 0,
       true, "", true, true},
      {"routed without an origin", http::verb::get, "/doc", {}, Kind::kRouted},
      {"HEAD of a GET route", http::verb::head, "/doc", {}, Kind::kRouted},
      {"full queue", http::verb::post, "/execute", listed, Kind::kRefusal, 503, true, "", false,
       false, true},
      {"reads its body, not queued", http::verb::post, "/notes", {}, Kind::kRouted, 0, false, "",
       true, false},
      {"reads its body beside a full queue", http::verb::post, "/notes", {}, Kind::kRouted, 0,
       false, "", true, false, true},
      {"queued, drops its body", http::verb::post, "/tick", {}, Kind::kRouted, 0, false, "", false,
       true},
      {"queued, drops its body, full queue", http::verb::post, "/tick", {}, Kind::kRefusal, 503,
       false, "", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The queue's one ticket, held by a request decided before.
    std::optional<Decision> held;
    if (c.queue_full) held = router_.screen(header(http::verb::post, "/tick", {}));
    Decision decision = router_.screen(header(c.method, c.target, c.fields));
    ASSERT_EQ(decision.index(), static_cast<std::size_t>(c.kind));
    const ReplyFields* fields = nullptr;
    if (const auto* refusal = std::get_if<Refusal>(&decision)) {
      EXPECT_EQ(static_cast<int>(refusal->reply.status), c.status);
      EXPECT_EQ(field(refusal->reply.headers, "Allow"), c.allow);
      EXPECT_EQ(field(refusal->reply.headers, "Retry-After"), c.status == 503 ? "1" : "");
      fields = &refusal->reply.headers;
    } else if (const auto* preflight = std::get_if<Preflight>(&decision)) {
      EXPECT_EQ(preflight->reply.status, http::status::ok);
      EXPECT_TRUE(preflight->reply.body.empty());
      EXPECT_NE(field(preflight->reply.headers, "Access-Control-Allow-Methods"), "");
      fields = &preflight->reply.headers;
    } else {
      const auto& routed = std::get<Routed>(decision);
      EXPECT_EQ(routed.handler != nullptr, true);
      EXPECT_EQ(routed.reads_body, c.reads_body);
      EXPECT_EQ(routed.ticket.has_value(), c.queued);
      fields = &routed.cors;
    }
    EXPECT_EQ(field(*fields, "Access-Control-Allow-Origin"), c.cors ? kOrigin : "");
    decision = Refusal{};  // gives back a ticket the decision held
    EXPECT_EQ(router_.queue().tickets_out(), c.queue_full ? 1U : 0U);
  }
}

}  // namespace
}  // namespace nimbrel::frame
