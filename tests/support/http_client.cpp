/*
 * Speaks HTTP/1.1 over a loopback socket, with reads and writes waiting in poll under a time
 * limit. A Connection owns one socket and buffer_, the bytes received but not yet consumed; its
 * reading methods look there before the socket, which lets several replies follow each other on
 * one connection. fill feeds the buffer, read_reply and read_head cut heads from it, and read_body
 * completes a body of known length. After read_head the caller has to take the body with read_some
 * before reading another reply. The free functions at the end run one request on a connection of
 * its own.
 */
#include "http_client.h"

#include <strings.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace nimbrel::support {
namespace {

using Clock = std::chrono::steady_clock;

// A large body is read with reads this large, straight into its string.
constexpr std::size_t kBodyReadSize = 1024 * 1024;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }
// Reads errno when called, so nothing that could overwrite it may come between the failed call and
// this one.
[[noreturn]] void fail_errno(const std::string& what) {
  fail(what + ": " + std::strerror(errno));
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, and char may be signed,
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  // A passed deadline gives 0, so poll returns at once; a negative timeout would make it wait
  // forever. The upper bound keeps the cast to int in range.
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

struct ParsedHead {
  int status = 0;
  Headers headers;
};

ParsedHead parse_head(std::string_view head) {
  ParsedHead parsed;
  std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters: the status digits sit at offsets 9 to 11, so a shorter line
  // cannot hold them.
  if (status_line.substr(0, 5) != "HTTP/" || status_line.size() < 12) {
    fail("not an HTTP status line: " + std::string(status_line));
  }
  parsed.status = std::stoi(std::string(status_line.substr(9, 3)));
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    // The head arrives without its closing empty line, so the last field has no line end and runs
    // to the end of the view.
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Names keep the case they were sent in and repeated fields stay separate entries, in order;
    // HttpReply ignores case when it looks them up.
    parsed.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return parsed;
}

}  // namespace

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, and callers read it to learn why the connect failed.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool port_accepts(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// ---- HttpReply ------------------------------------------------------------

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

bool HttpReply::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

// ---- Connection -----------------------------------------------------------

Connection::Connection(std::uint16_t port) : fd_(connect_loopback(port)) {
  // A throw here skips the destructor, which is fine since there is no descriptor to close.
  if (fd_ < 0) fail_errno("connect to 127.0.0.1:" + std::to_string(port));
  // Requests go out in one write each; without this a request sent in
  // pieces would wait for the delayed acknowledgement of the first.
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor does not close the socket this object now owns.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

bool Connection::send(std::string_view bytes) {
  // One deadline covers the whole call, however many partial writes it takes.
  auto deadline = Clock::now() + kReplyLimit;
  while (!bytes.empty()) {
    // MSG_DONTWAIT makes a full socket buffer return EAGAIN instead of blocking past the deadline;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) return false;
      if (errno != EAGAIN) fail_errno("send");
      // The peer does not read: wait for room, but not forever.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) == 0) {
        fail("the service stopped reading; " + std::to_string(bytes.size()) + " bytes unsent");
      }
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Connection::fill(Clock::time_point deadline) {
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, remaining_ms(deadline));
  if (ready < 0 && errno != EINTR) fail_errno("poll");
  if (ready <= 0) fail("no complete reply in time; received so far: [" + buffer_ + "]");
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // A reset counts as end of stream, like an orderly close; the caller decides whether the stream
  // was allowed to end there.
  if (n < 0 && errno == ECONNRESET) return false;
  if (n < 0) fail_errno("recv");
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return n > 0;
}

HttpReply Connection::read_reply(milliseconds limit) {
  auto deadline = Clock::now() + limit;
  // Takes the total size buffer_ must reach, not a number of further bytes; need(buffer_.size() +
  // 1) therefore waits for at least one more byte.
  auto need = [&](std::size_t size) {
    while (buffer_.size() < size) {
      if (!fill(deadline)) fail("connection closed inside a reply: [" + buffer_ + "]");
    }
  };
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) fail("connection closed before a reply; received: [" + buffer_ + "]");
  }
  ParsedHead head = parse_head(std::string_view(buffer_).substr(0, head_end));
  HttpReply reply{head.status, std::move(head.headers), {}};
  std::size_t pos = head_end + 4;

  // These statuses never carry a body. Without this exit a reply lacking a length would be read
  // until the peer closes, which on a kept-open connection ends in a timeout.
  if (reply.status / 100 == 1 || reply.status == 204 || reply.status == 304) {
    buffer_.erase(0, pos);
    return reply;
  }
  // Tested before Content-Length because chunked coding takes precedence when a reply has both.
  if (iequals(reply.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::size_t line_end;
      while ((line_end = buffer_.find("\r\n", pos)) == std::string::npos) need(buffer_.size() + 1);
      // The size is hexadecimal, so "1a" means 26 bytes. stoul stops at the first character that
      // is no hex digit, so an extension after ";" is ignored.
      std::size_t size = std::stoul(buffer_.substr(pos, line_end - pos), nullptr, 16);
      pos = line_end + 2;
      if (size == 0) {
        // Trailers, if any, end with an empty line.
        std::size_t end;
        while ((end = buffer_.find("\r\n", pos)) == std::string::npos) need(buffer_.size() + 1);
        while (end != pos) {
          pos = end + 2;
          while ((end = buffer_.find("\r\n", pos)) == std::string::npos) need(buffer_.size() + 1);
        }
        pos = end + 2;
        break;
      }
      // The 2 is the line end after the chunk's data; it is waited for and skipped but not added
      // to the body.
      need(pos + size + 2);
      reply.body.append(buffer_, pos, size);
      pos += size + 2;
    }
  } else if (reply.has_header("Content-Length")) {
    // The head has to go first, since read_body takes the body from the front of buffer_.
    buffer_.erase(0, pos);
    reply.body = read_body(std::stoul(reply.header("Content-Length")), deadline);
    return reply;
  } else {
    // With no length given, the body is everything until the peer closes.
    while (fill(deadline)) {
    }
    pos = buffer_.size();
    reply.body = buffer_.substr(head_end + 4);
  }
  buffer_.erase(0, pos);
  return reply;
}

std::string Connection::read_body(std::size_t length, Clock::time_point deadline) {
  // Straight into its final string: a large body is never copied again.
  std::string body(length, '\0');
  // buffer_ may already reach into the next reply. With length 10 and 14 bytes buffered, 10 are
  // taken, 4 stay for the next read and the loop below does not run.
  const std::size_t buffered = std::min(length, buffer_.size());
  std::memcpy(body.data(), buffer_.data(), buffered);
  buffer_.erase(0, buffered);
  std::size_t have = buffered;
  while (have < length) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) fail_errno("poll");
    if (ready == 0) {
      fail("no complete reply body in time: " + std::to_string(have) + " of " +
           std::to_string(length) + " bytes");
    }
    // Never asks for more than the body still lacks, so bytes of a following reply stay in the
    // socket.
    const ssize_t n = ::recv(fd_, body.data() + have, std::min(kBodyReadSize, length - have), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("recv");
    if (n == 0) fail("connection closed inside a reply body");
    have += static_cast<std::size_t>(n);
  }
  return body;
}

HttpReply Connection::exchange(std::string_view text) {
  // The result is ignored on purpose: a server may answer and close before it has read the whole
  // request, and that answer can still be read.
  send(text);
  for (;;) {
    HttpReply reply = read_reply();
    if (reply.status >= 200) return reply;
  }
}

HttpReply Connection::request(std::string_view method, std::string_view target,
                              std::string_view body, const Headers& headers) {
  return exchange(request_text(method, target, body, headers));
}

bool Connection::readable_within(milliseconds limit) {
  // Buffered bytes have already left the socket, so poll would not report them.
  if (!buffer_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

std::string Connection::read_until_quiet(milliseconds quiet) {
  std::string received = std::exchange(buffer_, {});
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // The quiet time starts anew after each read, so a peer that keeps sending keeps this call
    // going.
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  return received;
}

bool Connection::closed_by_peer(milliseconds limit) {
  if (!buffer_.empty() || !readable_within(limit)) return false;
  char byte;
  // Peeking leaves a byte that did arrive in the socket for the next read.
  ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

HttpReply Connection::read_head(milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) fail("connection closed before a reply; received: [" + buffer_ + "]");
  }
  ParsedHead head = parse_head(std::string_view(buffer_).substr(0, head_end));
  buffer_.erase(0, head_end + 4);
  return HttpReply{head.status, std::move(head.headers), {}};
}

std::string Connection::read_some(milliseconds limit) {
  // Bytes that came in together with the head are handed out first, so the body keeps its order.
  if (!buffer_.empty()) return std::exchange(buffer_, {});
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (ready < 0 && errno != EINTR) fail_errno("poll");
  if (ready <= 0) return {};
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == ECONNRESET || errno == EAGAIN || errno == EINTR)) return {};
  if (n < 0) fail_errno("recv");
  return std::string(chunk, static_cast<std::size_t>(n));
}

void Connection::half_close() {
  if (::shutdown(fd_, SHUT_WR) != 0) fail_errno("shutdown");
}

void Connection::abort() {
  // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
  linger abortive{1, 0};
  if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) != 0) {
    fail_errno("setsockopt SO_LINGER");
  }
  ::close(std::exchange(fd_, -1));
  buffer_.clear();
}

// ---- one-shot requests ----------------------------------------------------

std::string request_text(std::string_view method, std::string_view target, std::string_view body,
                         const Headers& headers) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  const bool host_given = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
    return strcasecmp(header.first.c_str(), "Host") == 0;
  });
  // A Host among the given headers replaces the default, so a test can send one of its own
  // choosing.
  if (!host_given) text.append("Host: 127.0.0.1:5001\r\n");
  for (const auto& [name, value] : headers) text.append(name).append(": ").append(value).append("\r\n");
  // A POST with an empty body still states "Content-Length: 0".
  if (!body.empty() || method == "POST") {
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  text.append("\r\n").append(body);
  return text;
}

HttpReply http(std::string_view method, std::string_view target, std::string_view body,
               const Headers& headers) {
  Headers with_close = headers;
  // Asking the service to close lets even a reply without a length come to an end.
  with_close.emplace_back("Connection", "close");
  Connection connection;
  return connection.request(method, target, body, with_close);
}

HttpReply post_json(std::string_view target, std::string_view json, const Headers& headers) {
  Headers with_type = headers;
  with_type.emplace_back("Content-Type", "application/json");
  return http("POST", target, json, with_type);
}

std::string raw_exchange(std::string_view bytes, milliseconds quiet) {
  Connection connection;
  // Nothing is parsed, so malformed requests can be sent and several replies come back as one
  // string.
  connection.send(bytes);
  return connection.read_until_quiet(quiet);
}

}  // namespace nimbrel::support
