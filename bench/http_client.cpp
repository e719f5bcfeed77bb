#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace nimbrel::bench {
namespace {

constexpr std::uint16_t kPort = 5001;
constexpr std::size_t kReadSize = 1024 * 1024;

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

int connect_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// Content-Length of a header block ("HTTP/1.1 200 OK\r\nName: value\r\n...").
std::size_t content_length(std::string_view head) {
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t begin = at + 2;
    const std::size_t end = head.find("\r\n", begin);
    const std::string_view line = head.substr(begin, end - begin);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        equals_ignoring_case(line.substr(0, colon), "content-length")) {
      return std::stoul(std::string(line.substr(colon + 1)));
    }
    at = end;
  }
  throw std::runtime_error("reply without Content-Length: " + std::string(head));
}

}  // namespace

std::string request_text(std::string_view method, std::string_view target,
                         std::string_view extra_headers, std::string_view body) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  text.append("Host: 127.0.0.1:5001\r\n");
  text.append(extra_headers);
  if (!body.empty()) {
    text.append("Content-Type: application/json\r\nContent-Length: ");
    text.append(std::to_string(body.size())).append("\r\n");
  }
  text.append("\r\n").append(body);
  return text;
}

std::string execute_request(std::string_view command) {
  return request_text("POST", "/execute", {},
                      std::string("{\"textoComando\":\"").append(command).append("\"}"));
}

HttpConnection::HttpConnection() : fd_(connect_loopback()) {
  if (fd_ < 0) fail_errno("connect to 127.0.0.1:5001");
  const int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("send");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void HttpConnection::fill() {
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("recv");
    if (n == 0) throw std::runtime_error("connection closed inside a reply");
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return;
  }
}

HttpReply HttpConnection::read_reply() {
  for (;;) {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string head = buffer_.substr(0, head_end);
    buffer_.erase(0, head_end + 4);
    if (head.size() < 12 || !head.starts_with("HTTP/1.")) {
      throw std::runtime_error("not an HTTP reply: " + head);
    }
    HttpReply reply;
    reply.status = std::stoi(head.substr(9, 3));
    if (reply.status >= 100 && reply.status < 200) continue;

    // The body goes straight into its final string: a big reply is read
    // with large reads and never copied again.
    const std::size_t length = content_length(head);
    const std::size_t buffered = std::min(length, buffer_.size());
    reply.body.resize(length);
    std::memcpy(reply.body.data(), buffer_.data(), buffered);
    buffer_.erase(0, buffered);
    std::size_t have = buffered;
    while (have < length) {
      const std::size_t want = std::min(kReadSize, length - have);
      const ssize_t n = ::recv(fd_, reply.body.data() + have, want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail_errno("recv");
      if (n == 0) throw std::runtime_error("connection closed inside a reply body");
      have += static_cast<std::size_t>(n);
    }
    return reply;
  }
}

bool port_accepts() {
  const int fd = connect_loopback();
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace nimbrel::bench
