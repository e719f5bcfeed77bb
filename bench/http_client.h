#pragma once
// A blocking HTTP/1.1 client for the benchmarks: one keep-alive connection to
// 127.0.0.1:5001, a request sent as ready-made text, the final reply read in
// full. Small on purpose, so that what it measures is the server.
//
// Every failure throws std::runtime_error saying what went wrong.

#include <string>
#include <string_view>

namespace nimbrel::bench {

struct HttpReply {
  int status = 0;
  std::string body;
};

// The text of a request with a Host header and, when `body` is given, a JSON
// Content-Type and Content-Length.
std::string request_text(std::string_view method, std::string_view target,
                         std::string_view extra_headers = {}, std::string_view body = {});
// POST /execute with {"textoComando": command}. REQUIRES: `command` needs
// no JSON escaping.
std::string execute_request(std::string_view command);

class HttpConnection {
 public:
  HttpConnection();  // connects at once, with TCP_NODELAY
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void send(std::string_view bytes);
  // Reads the next final reply; interim 1xx replies are skipped. The reply
  // must carry Content-Length (every reply of the service does).
  HttpReply read_reply();
  HttpReply request(std::string_view text) {
    send(text);
    return read_reply();
  }

 private:
  // Reads more into buffer_; throws at end of stream.
  void fill();
  int fd_ = -1;
  std::string buffer_;  // received, not yet consumed
};

// Tries one connection to 127.0.0.1:5001: true when something accepts it.
bool port_accepts();

}  // namespace nimbrel::bench
