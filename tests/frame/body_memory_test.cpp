// The bound on the bodies kept by every connection together follows the
// capacity the router is given, and a route that reads its body without
// waiting in the queue draws on it like any other. Driven over real loopback
// connections on one io_context.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "frame/router.h"
#include "frame/session.h"
#include "util/size_text.h"
#include "util/use_tuple.h"

namespace nimbrel::frame {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A header announcing a body of the largest size, and its first byte: the
// parser draws room for the whole body as the body begins.
const std::string kLargestBodyBegins = "POST /keep HTTP/1.1\r\nHost: 127.0.0.1:5001\r\nContent-Length: " +
                                       std::to_string(kBodyLimit) + "\r\n\r\n{";

TEST(BodyMemoryTest, BoundFollowsTheQueueCapacityAndCoversRoutesThatDoNotQueue) {
  struct Case {
    std::size_t queue_capacity;
    std::size_t bodies_held;  // of the largest size, before the next is refused
  };
  const Case cases[] = {{0, 1}, {1, 1}, {3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.queue_capacity));
    Settings settings;
    settings.allow_any_user = true;
    Router router(settings, c.queue_capacity);
    // Reads its body, is served at once, and never answers while the test runs.
    router.add_route({http::verb::post, "/keep",
                      [](const Request&) -> asio::awaitable<Reply> {
                        asio::steady_timer never(co_await asio::this_coro::executor, 1h);
                        co_await never.async_wait(kUseTuple);
                        co_return Reply{};
                      },
                      BodyPolicy::kRead});
    auto traffic = std::make_shared<Traffic>();
    // After the router: the sessions' frames, destroyed with the loop, use it.
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

    // Each client sends the beginning of a largest body: one more of them
    // than the bound holds.
    std::vector<tcp::socket> clients;
    clients.reserve(c.bodies_held + 1);  // each coroutine keeps its socket's address
    std::vector<std::string> received(c.bodies_held + 1);
    std::size_t ended = 0;
    for (std::size_t i = 0; i <= c.bodies_held; ++i) {
      clients.emplace_back(io).connect(acceptor.local_endpoint());
      asio::co_spawn(io, serve_connection(acceptor.accept(), router, traffic), asio::detached);
      asio::co_spawn(
          io,
          [&client = clients.back(), &into = received[i], &ended]() -> asio::awaitable<void> {
            co_await asio::async_write(client, asio::buffer(kLargestBodyBegins), kUseTuple);
            char chunk[4096];
            for (;;) {
              auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), kUseTuple);
              into.append(chunk, n);
              if (ec) break;
            }
            ++ended;
          },
          asio::detached);
    }
    // The refused one is answered and closed; give the others a moment more.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         ended == 0 && std::chrono::steady_clock::now() < deadline;) {
      io.run_for(10ms);
    }
    io.run_for(100ms);

    std::vector<std::string> refusals;
    for (const std::string& reply : received) {
      if (!reply.empty()) refusals.push_back(reply);
    }
    ASSERT_EQ(refusals.size(), 1U) << "held bodies: " << received.size() - refusals.size();
    const std::string& refused = refusals.front();
    EXPECT_NE(refused.find("HTTP/1.1 503"), std::string::npos) << refused;
    EXPECT_NE(refused.find("Retry-After: 1"), std::string::npos) << refused;
    EXPECT_NE(refused.find("take " + size_text(c.bodies_held * kBodyLimit) + " already"),
              std::string::npos)
        << refused;
    EXPECT_EQ(traffic->bodies.held, c.bodies_held * kBodyLimit);
    EXPECT_EQ(router.queue().tickets_out(), 0U) << "a route that does not queue took a ticket";
  }
}

}  // namespace
}  // namespace nimbrel::frame
