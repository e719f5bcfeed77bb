#include "frame/reply_writer.h"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/serializer.hpp>
#include <optional>
#include <string>
#include <vector>

#include "frame/replies.h"

namespace nimbrel::frame {
namespace {

// What Beast's serializer writes for the message whole_response builds:
// the header alone to HEAD, as write_whole sends it.
std::string beast_bytes(WholeReply reply, unsigned version, bool keep_alive, bool head) {
  http::response<PiecesBody> response = whole_response(reply, version, keep_alive);
  http::response_serializer<PiecesBody> serializer(response);
  serializer.split(head);
  std::string bytes;
  const auto done = [&] { return head ? serializer.is_header_done() : serializer.is_done(); };
  while (!done()) {
    boost::beast::error_code ec;
    serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
      std::size_t taken = 0;
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
        taken += buffer.size();
      }
      serializer.consume(taken);
    });
    if (ec) ADD_FAILURE() << ec.message();
    if (ec) break;
  }
  return bytes;
}

WholeReply reply_of(http::status status, std::vector<std::string> body, ReplyFields headers = {}) {
  WholeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

TEST(OneBufferReply, IsByteForByteWhatBeastsSerializerWrites) {
  const std::vector<WholeReply> replies = {
      json_reply({{"ok", "yes"}}),
      reply_of(http::status::accepted, {"{\"a\":", "1", "}"}, {{"Retry-After", "1"}}),
      detail_reply(http::status::not_found, "no such route"),
      reply_of(http::status::method_not_allowed, {"{}"}, {{"Allow", "GET, HEAD"}, {"X-Two", "a"}}),
      reply_of(http::status::no_content, {}),
      reply_of(http::status::not_modified, {}),
      reply_of(http::status::ok, {}),  // no body: no Content-Type, Content-Length 0
      reply_of(static_cast<http::status>(599), {"{}"}),  // a code Beast has no reason for
      reply_of(http::status::ok, {std::string(kOneBufferReply - 2, 'x'), "{}"}),  // at the bound
  };
  for (const WholeReply& reply : replies) {
    for (const unsigned version : {10u, 11u}) {
      for (const bool keep_alive : {false, true}) {
        for (const bool head : {false, true}) {
          SCOPED_TRACE(std::to_string(static_cast<unsigned>(reply.status)) + " HTTP/" +
                       std::to_string(version) + (keep_alive ? " keep-alive" : " close") +
                       (head ? " HEAD" : ""));
          const std::optional<std::string> text = one_buffer_reply(reply, version, keep_alive, head);
          ASSERT_TRUE(text);
          EXPECT_EQ(*text, beast_bytes(reply, version, keep_alive, head));
        }
      }
    }
  }
}

TEST(OneBufferReply, LeavesToBeastWhatItCannotWriteTheSame) {
  struct Case {
    const char* what;
    WholeReply reply;
    unsigned version;
  };
  const Case cases[] = {
      {"past the bound", reply_of(http::status::ok, {std::string(kOneBufferReply + 1, 'x')}), 11},
      {"a body on 204", reply_of(http::status::no_content, {"{}"}), 11},
      {"a body on 1xx", reply_of(http::status::processing, {"{}"}), 11},
      {"its own Connection", reply_of(http::status::ok, {"{}"}, {{"connection", "close"}}), 11},
      {"its own Content-Length", reply_of(http::status::ok, {"{}"}, {{"Content-Length", "2"}}), 11},
      {"its own Transfer-Encoding",
       reply_of(http::status::ok, {"{}"}, {{"Transfer-Encoding", "chunked"}}), 11},
      {"HTTP/0.9", reply_of(http::status::ok, {"{}"}), 9},
      {"HTTP/2", reply_of(http::status::ok, {"{}"}), 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(one_buffer_reply(c.reply, c.version, true, false));
  }
}

}  // namespace
}  // namespace nimbrel::frame
