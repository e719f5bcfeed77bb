#pragma once
// Sends a handler's reply on its connection: a whole reply (a short one as
// one buffer put together here, a larger one through Beast's serializer), or
// a streamed one whose body is written while it goes out.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "frame/client_watch.h"
#include "frame/pieces_body.h"
#include "frame/replies.h"

namespace nimbrel::frame {

// A whole reply up to this size leaves as one buffer put together here,
// header and body: for the short replies most requests get, Beast's
// serializer costs more than their bytes are worth. A larger one goes out
// through the serializer, in batches (see PiecesBody).
inline constexpr std::uint64_t kOneBufferReply = 16 * 1024;

// The message Beast sends for `reply` to a request of HTTP `version`:
// Content-Type (with a body), the reply's fields in order, the Connection
// field keep_alive() sets and the Content-Length prepare_payload() sets.
// Consumes the body.
http::response<PiecesBody> whole_response(WholeReply& reply, unsigned version, bool keep_alive);

// A short whole reply as one text, byte for byte what Beast's serializer
// writes for whole_response: the status line with the reason Beast knows for
// the code, the fields, the empty line, and the body unless to HEAD.
// Nullopt for a reply that is not short or not plain (a version other than
// 1.0 and 1.1, a body on a status that takes none, a framing field of its
// own).
std::optional<std::string> one_buffer_reply(const WholeReply& reply, unsigned version,
                                            bool keep_alive, bool head);

class ReplyWriter {
 public:
  // Writes on `stream`; a streamed body is produced while `watch` watches
  // its client. REQUIRES: both outlive the writer.
  ReplyWriter(boost::beast::tcp_stream& stream, ClientWatch& watch)
      : stream_(stream), watch_(watch) {}

  // Sends a whole reply; to HEAD, its header alone with the Content-Length
  // the body has. The reply's `held` is released once the reply has been
  // offered to the socket. False when it could not be written.
  boost::asio::awaitable<bool> write_whole(WholeReply reply, unsigned version, bool keep_alive,
                                           bool head);

  // Sends a reply whose body is produced while it goes out (chunked, or to
  // an HTTP/1.0 client plain bytes ended by the connection's end). True when
  // it went out whole and the connection may carry the next request; false
  // when it cannot be used any more (the client left, a write or the
  // producer failed, HEAD, HTTP/1.0, or not `keep_alive`).
  boost::asio::awaitable<bool> write_streamed(StreamedReply reply, unsigned version,
                                              bool keep_alive, bool head);

  // Sends 100 Continue. False when it could not be written.
  boost::asio::awaitable<bool> write_continue();

 private:
  boost::asio::awaitable<bool> write_text(std::string_view text, std::shared_ptr<void> held);

  boost::beast::tcp_stream& stream_;
  ClientWatch& watch_;
};

}  // namespace nimbrel::frame
