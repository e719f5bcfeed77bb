// nimbrel_bench_bare_server PORT [clone]: the least an HTTP front to docker
// can do, the floor under the service's round trip. It listens on
// 127.0.0.1:PORT, serves one keep-alive connection at a time with blocking
// calls and no event loop: reads a request's header and Content-Length body,
// runs the body's command from PATH the way the bare baseline does (bare_run,
// or with `clone` the bare clone spawn, bare_clone_run), and writes one fixed
// JSON reply with the exit status and the sizes of the output, in one write.
// The command's words are those of the textoComando text split at spaces:
// the benchmark's commands hold no quotes, escapes or other white space, so
// this passes the same argument vector as the service does, and a long
// command costs this server what passing it on costs any front. No parsing
// beyond that, no escaping, no checks. Runs until it is killed.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bare_spawn.h"

namespace {

// The body's length from a header block, 0 when it has none. Looks only for
// the spelling the benchmark's client writes.
std::size_t content_length(std::string_view header) {
  constexpr std::string_view kName = "\r\nContent-Length: ";
  const auto at = header.find(kName);
  if (at == std::string_view::npos) return 0;
  return std::strtoul(header.data() + at + kName.size(), nullptr, 10);
}

// The words of the body's textoComando split at spaces; just "docker" when
// the body has none.
std::vector<std::string> command_words(std::string_view body) {
  constexpr std::string_view kMember = "\"textoComando\":\"";
  const auto at = body.find(kMember);
  if (at == std::string_view::npos) return {"docker"};
  const std::size_t begin = at + kMember.size();
  const std::string_view text = body.substr(begin, body.find('"', begin) - begin);
  std::vector<std::string> words;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void serve(int fd, bool clone) {
  std::string pending;
  std::vector<char> chunk(64 * 1024);
  // The length of the request at the front of `pending` once its header is
  // there (0 before), so a long body is not searched again at every read.
  std::size_t whole = 0;
  for (;;) {
    if (whole == 0) {
      const auto header_end = pending.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        whole =
            header_end + 4 + content_length(std::string_view(pending).substr(0, header_end + 2));
      }
    }
    if (whole != 0 && pending.size() >= whole) {
      const std::size_t body_begin = pending.find("\r\n\r\n") + 4;
      const std::vector<std::string> words =
          command_words(std::string_view(pending).substr(body_begin, whole - body_begin));
      pending.erase(0, whole);
      whole = 0;
      const auto run =
          clone ? nimbrel::bench::bare_clone_run(words) : nimbrel::bench::bare_run(words);
      char body[128];
      const int body_size = std::snprintf(
          body, sizeof body, "{\"returncode\":%d,\"stdout_bytes\":%zu,\"stderr_bytes\":%zu}",
          run.exit_status, run.out.size(), run.err.size());
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body_size) + "\r\n\r\n";
      reply.append(body, static_cast<std::size_t>(body_size));
      if (!write_all(fd, reply)) return;
      continue;
    }
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool clone = argc == 3 && std::string_view(argv[2]) == "clone";
  if (argc != 2 && !clone) {
    std::fprintf(stderr, "usage: nimbrel_bench_bare_server PORT [clone]\n");
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0) {
    std::perror("nimbrel_bench_bare_server: listen");
    return 1;
  }
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      std::perror("nimbrel_bench_bare_server: accept");
      return 1;
    }
    // Like the service: each reply goes out at once.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    serve(fd, clone);
    ::close(fd);
  }
}
