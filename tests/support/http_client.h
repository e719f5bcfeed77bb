#pragma once
// A plain HTTP/1.1 client of 127.0.0.1:5001 for the end-to-end tests and the
// benchmarks: requests written as text, replies read byte-exact (a
// Content-Length body straight into its final string, chunked bodies
// de-chunked), and the raw socket operations tests need to act as odd clients.
//
// Every failure throws std::runtime_error with a clear text; nothing is
// retried silently.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::support {

using Headers = std::vector<std::pair<std::string, std::string>>;
using std::chrono::milliseconds;

inline constexpr milliseconds kReplyLimit{10000};

struct HttpReply {
  int status = 0;
  Headers headers;
  std::string body;  // raw bytes, exactly as sent (de-chunked)
  // Value of the first header with this name (case-insensitive), "" if none.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// The text of one request: request line, Host, the given headers, and
// Content-Length when body is not empty or method is POST.
std::string request_text(std::string_view method, std::string_view target, std::string_view body,
                         const Headers& headers);

inline constexpr std::uint16_t kServicePort = 5001;
// The web origin the tests and benchmarks let the service allow
// (--allow-origin), as a console served on localhost:3000 sends it.
inline constexpr char kOrigin[] = "http://localhost:3000";

// A connection to 127.0.0.1:`port`, or -1 (errno set) when nothing accepts.
int connect_loopback(std::uint16_t port = kServicePort);
// Tries one connection to 127.0.0.1:`port`: true when something accepts it.
bool port_accepts(std::uint16_t port = kServicePort);

// One client connection to 127.0.0.1:5001 (or another loopback port, for a
// benchmark's baseline server), kept open for several requests.
class Connection {
 public:
  explicit Connection(std::uint16_t port = kServicePort);  // connects at once, with TCP_NODELAY
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept;

  // Writes all bytes. A peer that has closed or reset the connection is not an
  // error here (a server may answer and close before reading all of a body);
  // returns false then.
  bool send(std::string_view bytes);
  // Reads the next reply. An interim 1xx reply is returned on its own, without
  // a body. Throws when nothing complete arrives within `limit`.
  HttpReply read_reply(milliseconds limit = kReplyLimit);
  // Sends ready-made request text and reads its final reply (1xx skipped).
  HttpReply exchange(std::string_view text);
  // Sends a keep-alive request (request_text) and reads its final reply.
  HttpReply request(std::string_view method, std::string_view target, std::string_view body = {},
                    const Headers& headers = {});
  // True when bytes (or the peer's close) arrive within `limit`.
  bool readable_within(milliseconds limit);
  // Everything that arrives until the peer closes or `quiet` passes without data.
  std::string read_until_quiet(milliseconds quiet);
  // True when the peer closes within `limit` with no further bytes.
  bool closed_by_peer(milliseconds limit);
  // Ends the sending side only (shutdown SHUT_WR): the service reads
  // end-of-file, and this side can still read what it sends.
  void half_close();
  // Closes at once with a reset (SO_LINGER 0), as a client that crashed does.
  // Nothing may be called on the connection afterwards.
  void abort();

  // For a body read as it arrives. read_head reads the next reply's status
  // line and header fields only (an interim 1xx reply is returned on its own);
  // read_some then gives the bytes after them: what has been received and not
  // read yet, or else what one read gets within `limit`, "" when nothing
  // arrives in time or the peer has closed (closed_by_peer tells which).
  HttpReply read_head(milliseconds limit = kReplyLimit);
  std::string read_some(milliseconds limit);

 private:
  // Appends what arrives within the time left; false at end of stream.
  bool fill(std::chrono::steady_clock::time_point deadline);
  // Reads a body of `length` bytes, the first of them already in buffer_.
  std::string read_body(std::size_t length, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;  // received, not yet parsed
};

// One request on a fresh connection, "Connection: close".
HttpReply http(std::string_view method, std::string_view target, std::string_view body = {},
               const Headers& headers = {});

// POST with a JSON body and Content-Type: application/json.
HttpReply post_json(std::string_view target, std::string_view json, const Headers& headers = {});

// Sends raw bytes on a fresh connection and returns everything read until the
// peer closes or `quiet` passes without data.
std::string raw_exchange(std::string_view bytes, milliseconds quiet = milliseconds(2000));

}  // namespace nimbrel::support
