// The session loop with handlers that fail, are cancelled or wait: what a
// handler throws is answered in one place, a client that leaves cancels its
// handler, and bytes that arrive while a handler waits are kept for the next
// request. Driven over a real loopback connection on one io_context.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "frame/router.h"
#include "frame/session.h"
#include "http_client.h"
#include "util/use_tuple.h"

namespace nimbrel::frame {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using support::kOrigin;

std::string post(const std::string& path, bool close = false) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:5001\r\nOrigin: " + kOrigin +
         "\r\nContent-Length: 2\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n{}";
}

asio::awaitable<void> produce_then_break(ChunkWriter& writer) {
  std::vector<std::string> line(1, "{\"n\":1}\n");
  co_await writer.write(std::move(line));
  throw std::runtime_error("the producer broke");
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : router_(settings(), 1) {
    router_.add_route(http::verb::post, "/throws", [](const Request&) -> asio::awaitable<Reply> {
      throw std::runtime_error("the handler broke");
      co_return Reply{};
    });
    router_.add_route(http::verb::post, "/cancelled", [](const Request&) -> asio::awaitable<Reply> {
      throw boost::system::system_error(asio::error::operation_aborted);
      co_return Reply{};
    });
    // Waits for `wait_`, then answers; notes how its wait ended.
    router_.add_route(http::verb::post, "/waits", [this](const Request&) -> asio::awaitable<Reply> {
      asio::steady_timer timer(co_await asio::this_coro::executor, wait_);
      auto [ec] = co_await timer.async_wait(kUseTuple);
      handler_cancelled_ = ec == asio::error::operation_aborted;
      co_return json_reply({{"waited", "yes"}});
    });
    // A streamed body whose producer fails after its first piece.
    router_.add_route(http::verb::post, "/breaks", [](const Request&) -> asio::awaitable<Reply> {
      StreamedReply reply;
      reply.content_type = "application/x-ndjson";
      reply.write_body = produce_then_break;
      co_return reply;
    });
  }

  static Settings settings() {
    Settings settings;
    settings.allow_origins = {kOrigin};
    settings.allow_any_user = true;
    return settings;
  }

  // Sends `text`, half-closes when `then_close`, and returns all that
  // arrives until the session closes the connection (or 10 s pass).
  std::string exchange(const std::string& text, bool then_close) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    asio::co_spawn(io_, serve_connection(std::move(server), router_, traffic_),
                   [this](std::exception_ptr failure) {
                     escaped_ = static_cast<bool>(failure);
                     ended_ = true;
                   });
    std::string received;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await asio::async_write(client, asio::buffer(text), kUseTuple);
          if (then_close) client.shutdown(tcp::socket::shutdown_send);
          char chunk[4096];
          for (;;) {
            auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), kUseTuple);
            received.append(chunk, n);
            if (ec) break;
          }
        },
        [](std::exception_ptr) {});
    io_.run_for(10s);
    return received;
  }

  asio::io_context io_;
  Router router_;
  std::shared_ptr<Traffic> traffic_ = std::make_shared<Traffic>();
  std::chrono::milliseconds wait_{0};
  bool handler_cancelled_ = false;
  bool ended_ = false;
  bool escaped_ = false;
};

TEST_F(SessionTest, WhatAHandlerThrowsIsAnsweredWithTheCrossOriginHeaders) {
  struct Case {
    const char* path;
    const char* status_line;
    const char* detail;
  };
  for (const Case& c : {Case{"/throws", "HTTP/1.1 500 ", "internal error: the handler broke"},
                        Case{"/cancelled", "HTTP/1.1 503 ", "the service is stopping"}}) {
    SCOPED_TRACE(c.path);
    ended_ = false;
    io_.restart();
    const std::string received = exchange(post(c.path, true), false);
    EXPECT_EQ(received.rfind(c.status_line, 0), 0u) << received;
    EXPECT_NE(received.find(c.detail), std::string::npos) << received;
    EXPECT_NE(received.find(std::string("Access-Control-Allow-Origin: ") + kOrigin),
              std::string::npos)
        << received;
    EXPECT_TRUE(ended_);
    EXPECT_FALSE(escaped_);
  }
}

TEST_F(SessionTest, AClientThatLeavesCancelsItsHandlerAndGetsNothing) {
  wait_ = 60s;
  const auto begin = std::chrono::steady_clock::now();
  const std::string received = exchange(post("/waits"), true);
  EXPECT_EQ(received, "");
  EXPECT_TRUE(handler_cancelled_);
  EXPECT_TRUE(ended_);
  EXPECT_FALSE(escaped_);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_EQ(traffic_->open, 0);
  EXPECT_EQ(traffic_->in_flight, 0);
}

TEST_F(SessionTest, ARequestSentWhileAHandlerWaitsIsKeptForItsTurn) {
  wait_ = 200ms;
  const std::string received = exchange(post("/waits") + post("/throws", true), false);
  const auto first = received.find("HTTP/1.1 200 ");
  const auto second = received.find("HTTP/1.1 500 ");
  EXPECT_EQ(first, 0u) << received;
  EXPECT_NE(second, std::string::npos) << received;
  EXPECT_FALSE(handler_cancelled_);
  EXPECT_TRUE(ended_);
}

TEST_F(SessionTest, AProducerThatFailsMidwayClosesTheConnectionAfterWhatItSent) {
  const std::string received = exchange(post("/breaks"), false);
  EXPECT_EQ(received.rfind("HTTP/1.1 200 ", 0), 0u) << received;
  EXPECT_NE(received.find("{\"n\":1}\n"), std::string::npos) << received;
  // The body never ends with a last chunk: the client sees it cut short.
  EXPECT_EQ(received.find("\r\n0\r\n\r\n"), std::string::npos) << received;
  EXPECT_TRUE(ended_);
  EXPECT_FALSE(escaped_);
}

// The session puts a short whole reply together itself, in one buffer: its
// bytes must be those Beast's serializer writes for the same message, or a
// client would see the two kinds of replies differ. Each reply received is
// parsed and written again by Beast and must come out the same; a large
// reply, which goes through the serializer, is the yardstick.
TEST_F(SessionTest, AReplyPutTogetherInOneBufferIsWhatBeastWouldWrite) {
  router_.add_route(http::verb::get, "/small", [](const Request&) -> asio::awaitable<Reply> {
    WholeReply reply = json_reply({{"small", "yes"}}, http::status::accepted);
    reply.headers.emplace_back("Retry-After", "1");
    co_return reply;
  });
  router_.add_route(http::verb::get, "/large", [](const Request&) -> asio::awaitable<Reply> {
    WholeReply reply = json_reply({{"large", std::string(64 * 1024, 'x')}});
    co_return reply;
  });
  struct Case {
    const char* method;
    const char* path;
    const char* version;
    const char* fields;
    const char* connection;  // the reply's Connection field, "" for none
  };
  const Case cases[] = {
      {"GET", "/small", "HTTP/1.1", "", ""},
      {"GET", "/small", "HTTP/1.1", "Connection: close\r\n", "close"},
      {"GET", "/small", "HTTP/1.0", "Connection: keep-alive\r\n", "keep-alive"},
      {"GET", "/small", "HTTP/1.0", "", ""},
      {"HEAD", "/small", "HTTP/1.1", "", ""},
      {"GET", "/nowhere", "HTTP/1.1", "", ""},
      {"OPTIONS", "/small", "HTTP/1.1", "Access-Control-Request-Method: GET\r\n", ""},
      {"GET", "/large", "HTTP/1.1", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.version + " " + c.fields);
    ended_ = false;
    io_.restart();
    const std::string received =
        exchange(std::string(c.method) + " " + c.path + " " + c.version +
                     "\r\nHost: 127.0.0.1:5001\r\nOrigin: " + kOrigin + "\r\n" + c.fields + "\r\n",
                 true);
    http::response_parser<http::string_body> parser;
    parser.skip(std::string_view(c.method) == "HEAD");
    parser.eager(true);
    beast::error_code ec;
    const std::size_t used = parser.put(asio::buffer(received), ec);
    ASSERT_FALSE(ec) << ec.message() << "\n" << received;
    ASSERT_TRUE(parser.is_done()) << received;
    EXPECT_EQ(used, received.size()) << received;
    const auto& reply = parser.get();
    EXPECT_EQ(received.substr(0, received.find("\r\n")),
              std::string(c.version) + " " + std::to_string(reply.result_int()) + " " +
                  std::string(http::obsolete_reason(reply.result())));
    // The fields Beast's keep_alive() and prepare_payload() add.
    EXPECT_EQ(reply[http::field::connection], c.connection) << received;
    const std::string_view length = reply[http::field::content_length];
    EXPECT_FALSE(length.empty()) << received;
    if (std::string_view(c.method) != "HEAD") {
      EXPECT_EQ(length, std::to_string(reply.body().size())) << received;
    }
    std::ostringstream again;
    again << reply;
    EXPECT_EQ(received, again.str());
  }
}

}  // namespace
}  // namespace nimbrel::frame
