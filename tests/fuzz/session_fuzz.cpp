// The session loop itself: raw bytes from a client over a loopback TCP
// connection, in writes of any size, then the client's end-of-file; the
// replies read concurrently. The router has a whole reply, a streamed reply and
// an echo of what a handler is given. Nothing may escape the session, it must
// end once the client has left, and what it counts must come back to zero.
// What a handler gets obeys the framing rules: a body within its limit, one
// Host on HTTP/1.1.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "loopback_pair.h"
#include "frame/router.h"
#include "frame/session.h"
#include "util/use_tuple.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
using nimbrel::fuzz::check;
using nimbrel::frame::Reply;
using nimbrel::frame::Request;

using nimbrel::kUseTuple;

void check_handed_request(const Request& request) {
  check(request.body().size() <= nimbrel::frame::kBodyLimit, "a body past the limit");
  if (request.version() >= 11) {
    check(request.count(http::field::host) == 1, "HTTP/1.1 without exactly one Host");
  }
}

nimbrel::frame::Router& fake_router() {
  // /echo reads its body, so it waits in a queue; /doc and /stream drop theirs.
  static nimbrel::frame::Router router(
      nimbrel::frame::Settings{.allow_origins = {"http://localhost:3000"}}, 8);
  // The routes, added once.
  static const bool routed = [](nimbrel::frame::Router& made) {
    made.add_route(http::verb::get, "/doc", [](const Request& request) -> asio::awaitable<Reply> {
      check_handed_request(request);
      nimbrel::frame::WholeReply reply;
      reply.body = {"{\"a\":", "1}"};
      co_return reply;
    });
    made.add_route({http::verb::post, "/echo",
                    [](const Request& request) -> asio::awaitable<Reply> {
                      check_handed_request(request);
                      nimbrel::frame::WholeReply reply;
                      reply.body = {"\"", std::to_string(request.body().size()), "\""};
                      co_return reply;
                    },
                    nimbrel::frame::BodyPolicy::kRead, nimbrel::frame::Admission::kQueued});
    made.add_route(http::verb::post, "/stream",
                   [](const Request& request) -> asio::awaitable<Reply> {
                     check_handed_request(request);
                     nimbrel::frame::StreamedReply reply;
                     reply.content_type = "application/x-ndjson";
                     reply.write_body = [](nimbrel::frame::ChunkWriter& writer)
                         -> asio::awaitable<void> {
                       co_await writer.write({"{\"n\":1}\n"});
                       co_await writer.write({"", "{\"n\":2}\n"});
                     };
                     co_return reply;
                   });
    return true;
  }(router);
  (void)routed;
  return router;
}

asio::awaitable<void> send_all(tcp::socket& client, std::string_view bytes, std::size_t size) {
  for (std::size_t at = 0; at < bytes.size(); at += size) {
    const std::string_view piece = bytes.substr(at, size);
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(piece), kUseTuple);
    if (ec) break;  // the session closed: it may refuse before reading all
  }
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> receive_all(tcp::socket& client, std::string& received) {
  char chunk[65536];
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), kUseTuple);
    received.append(chunk, n);
    if (ec) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte is the size of each write (0: all at once), the rest the bytes sent.
  const std::size_t write_size = data[0] == 0 ? size : data[0];
  const std::string_view sent(reinterpret_cast<const char*>(data) + 1, size - 1);

  static asio::io_context io(1);
  static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto traffic = std::make_shared<nimbrel::frame::Traffic>();

  tcp::socket client(io);
  tcp::socket server(io);
  nimbrel::fuzz::connect_through_loop(io, acceptor, client, server);
  bool ended = false;
  asio::co_spawn(io, nimbrel::frame::serve_connection(std::move(server), fake_router(), traffic),
                 [&ended](std::exception_ptr failure) {
                   check(!failure, "an exception escaped the session");
                   ended = true;
                 });
  std::string received;
  asio::co_spawn(io, send_all(client, sent, write_size) && receive_all(client, received),
                 asio::detached);
  io.restart();
  io.run();

  check(ended, "the session did not end after the client left");
  check(traffic->open == 0 && traffic->in_flight == 0, "counts did not come back to zero");
  check(received.empty() || received.starts_with("HTTP/1.1 ") || received.starts_with("HTTP/1.0 "),
        "the reply is not HTTP");
  return 0;
}
