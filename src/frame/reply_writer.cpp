#include "frame/reply_writer.h"

#include <sched.h>
#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <tuple>
#include <utility>
#include <vector>

#include "frame/message.h"
#include "util/use_tuple.h"

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace nimbrel::frame {
namespace {

// Whether `status` is one whose reply may have no body at all (1xx, 204,
// 304): Beast refuses a body for it, and the reply goes its way.
bool bodiless_status(http::status status) {
  return http::to_status_class(status) == http::status_class::informational ||
         status == http::status::no_content || status == http::status::not_modified;
}

// A field of the reply's own that Beast's keep_alive() or prepare_payload()
// would change: such a reply goes through Beast.
bool framing_field(std::string_view name) {
  return beast::iequals(name, "Connection") || beast::iequals(name, "Content-Length") ||
         beast::iequals(name, "Transfer-Encoding");
}

// Sends each piece as one chunk, or, for an HTTP/1.0 client, which knows no
// chunked coding, as plain bytes of a body that ends when the connection does.
class SocketChunkWriter final : public ChunkWriter {
 public:
  SocketChunkWriter(beast::tcp_stream& stream, bool chunked) : stream_(stream), chunked_(chunked) {}

  asio::awaitable<void> write(std::vector<std::string> pieces) override {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (const auto& piece : pieces) {
      if (!piece.empty()) buffers.emplace_back(asio::buffer(piece));
    }
    if (buffers.empty()) co_return;  // an empty chunk would end the body
    auto [ec, n] = chunked_
                       ? co_await asio::async_write(stream_, http::make_chunk(buffers), kUseTuple)
                       : co_await asio::async_write(stream_, buffers, kUseTuple);
    if (ec) throw boost::system::system_error(asio::error::operation_aborted);
  }

 private:
  beast::tcp_stream& stream_;
  bool chunked_;
};

}  // namespace

http::response<PiecesBody> whole_response(WholeReply& reply, unsigned version, bool keep_alive) {
  http::response<PiecesBody> response(reply.status, version);
  if (!reply.body.empty()) response.set(http::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) response.insert(name, value);
  response.body() = std::move(reply.body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

std::optional<std::string> one_buffer_reply(const WholeReply& reply, unsigned version,
                                            bool keep_alive, bool head) {
  const std::uint64_t size = PiecesBody::size(reply.body);
  if (size > kOneBufferReply || (version != 10 && version != 11)) return std::nullopt;
  if (bodiless_status(reply.status) && size > 0) return std::nullopt;
  for (const auto& field : reply.headers) {
    if (framing_field(field.first)) return std::nullopt;
  }
  std::string text;
  text.reserve(256 + (head ? 0 : size));
  text += version == 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  text += std::to_string(static_cast<unsigned>(reply.status));
  text += ' ';
  text += http::obsolete_reason(reply.status);
  text += "\r\n";
  const auto add_field = [&text](std::string_view name, std::string_view value) {
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
  };
  if (!reply.body.empty()) add_field("Content-Type", reply.content_type);
  for (const auto& [name, value] : reply.headers) add_field(name, value);
  if (version == 10 && keep_alive) add_field("Connection", "keep-alive");
  if (version == 11 && !keep_alive) add_field("Connection", "close");
  add_field("Content-Length", std::to_string(size));
  text += "\r\n";
  if (!head) {
    for (const auto& piece : reply.body) text += piece;
  }
  return text;
}

asio::awaitable<bool> ReplyWriter::write_whole(WholeReply reply, unsigned version,
                                               bool keep_alive, bool head) {
  if (auto text = one_buffer_reply(reply, version, keep_alive, head)) {
    co_return co_await write_text(*text, std::move(reply.held));
  }
  http::response<PiecesBody> response = whole_response(reply, version, keep_alive);
  reply.held.reset();
  stream_.expires_after(kWriteTimeout);
  beast::error_code ec;
  if (head) {
    http::response_serializer<PiecesBody> serializer(response);
    std::tie(ec, std::ignore) =
        co_await http::async_write_header(stream_, serializer, kUseTuple);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream_, response, kUseTuple);
  }
  stream_.expires_never();
  co_return !ec;
}

// Sends `text`: what the socket takes at once right away, the rest (if
// any) through the loop within kWriteTimeout. A short reply to a client
// that reads is taken whole, and then costs no timer and no turn of the
// loop. `held` is released after the first offer to the socket.
asio::awaitable<bool> ReplyWriter::write_text(std::string_view text, std::shared_ptr<void> held) {
  ssize_t sent;
  do {
    sent = ::send(stream_.socket().native_handle(), text.data(), text.size(),
                  MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  const bool failed = sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
  if (sent > 0) text.remove_prefix(static_cast<std::size_t>(sent));
  // The kernel wakes a local client that was waiting for this reply on
  // this processor, counting on the sender to wait next. It runs at once,
  // instead of after the release of `held` and the next read.
  if (!failed && text.empty()) sched_yield();
  held.reset();
  if (failed) co_return false;
  if (text.empty()) co_return true;
  stream_.expires_after(kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(text), kUseTuple);
  stream_.expires_never();
  co_return !ec;
}

asio::awaitable<bool> ReplyWriter::write_streamed(StreamedReply reply, unsigned version,
                                                  bool keep_alive, bool head) {
  http::response<http::empty_body> response(reply.status, version);
  response.set(http::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) response.insert(name, value);
  const bool chunked = version >= kHttp11;
  response.chunked(chunked);
  response.keep_alive(keep_alive && chunked && !head);
  http::response_serializer<http::empty_body> serializer(response);
  // A live stream may pause for long (a quiet `docker logs -f`), and a slow
  // reader is meant to slow docker down, not to be dropped.
  stream_.expires_never();
  auto [ec, n] = co_await http::async_write_header(stream_, serializer, kUseTuple);
  if (ec || head) co_return false;  // no body to HEAD, and none produced

  SocketChunkWriter writer(stream_, chunked);
  // Ended early (the client left, a write failed, the producer failed):
  // the connection cannot carry a complete body any more.
  auto watched = co_await watch_.while_client_stays(
      [&write_body = reply.write_body, &writer] { return write_body(writer); });
  if (watched.ending != WorkEnding::kDone) co_return false;
  if (!chunked) co_return false;  // closing the connection ends the body
  auto [last_ec, last_n] =
      co_await asio::async_write(stream_, http::make_chunk_last(), kUseTuple);
  co_return !last_ec && keep_alive;
}

asio::awaitable<bool> ReplyWriter::write_continue() {
  http::response<http::empty_body> go_on(http::status::continue_, kHttp11);
  auto [ec, n] = co_await http::async_write(stream_, go_on, kUseTuple);
  co_return !ec;
}

}  // namespace nimbrel::frame
