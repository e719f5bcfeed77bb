#pragma once
// Replies of the service: a status and a JSON body, kept as a list of pieces
// so that a large docker output is written to the socket from the buffer it
// was decoded into, never copied into a second full-size string; or a body
// written as it is produced; or a protocol upgrade.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/object.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nimbrel::frame {

namespace http = boost::beast::http;

// Sends the parts of a body that is produced while it is sent.
class ChunkWriter {
 public:
  // Sends `pieces` as one chunk and completes once the client has taken it,
  // so a slow client slows the producer down. Throws
  // boost::system::system_error(operation_aborted) when the client is gone.
  virtual boost::asio::awaitable<void> write(std::vector<std::string> pieces) = 0;

 protected:
  ~ChunkWriter() = default;
};

// Header fields of a reply beyond those the frame sets, e.g. Allow on a 405.
using ReplyFields = std::vector<std::pair<std::string, std::string>>;

// A reply whose body is known whole before it is sent.
struct WholeReply {
  http::status status = http::status::ok;
  // Concatenated, the pieces are one JSON text in UTF-8.
  std::vector<std::string> body;
  ReplyFields headers;
  std::string content_type = "application/json";
  // What the handler lets go only once its client has the answer (the
  // clean-up of a run that has ended, say): released as soon as the reply
  // has been offered to the socket, and never kept while the frame waits
  // for a client that reads slowly.
  std::shared_ptr<void> held;
};

// A reply whose body is written while it is sent: the frame sends the header
// (with chunked transfer encoding) and then calls `write_body`, which is
// cancelled when the client goes away.
struct StreamedReply {
  http::status status = http::status::ok;
  ReplyFields headers;
  std::string content_type = "application/json";
  std::function<boost::asio::awaitable<void>(ChunkWriter&)> write_body;
};

// A protocol upgrade, such as WebSocket's handshake: the frame sends nothing
// and hands the connection and the request to `take_over`; the connection
// belongs to it from then on.
struct UpgradeReply {
  std::function<boost::asio::awaitable<void>(boost::beast::tcp_stream,
                                             http::request<http::string_body>)>
      take_over;
};

// What a handler answers: one of the three kinds.
using Reply = std::variant<WholeReply, StreamedReply, UpgradeReply>;

// A reply whose body is `object` serialized with its members in insertion
// order. REQUIRES: every text in `object` is valid UTF-8 (the serializer
// copies bytes through unchecked).
WholeReply json_reply(const boost::json::object& object, http::status status = http::status::ok);

// The frame's own replies (not found, method not allowed, refused origin,
// malformed or oversize request, generic failure) share the shape
// {"detail": text}, distinct from every handler's own reply shapes, so a
// client can tell the frame's generic failure from a handler's answer.
WholeReply detail_reply(http::status status, std::string_view detail);

// The generic failure reply: status 500 for a failure no handler answers.
WholeReply generic_failure(std::string_view detail);

// `text` as a JSON string literal, quotes included. REQUIRES: valid UTF-8.
std::string json_string(std::string_view text);

}  // namespace nimbrel::frame
