#include "frame/peer_user.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>

#include "util/posix_error.h"
#include "util/use_tuple.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

namespace nimbrel::frame {
namespace {

// TCP states as the kernel numbers them; <netinet/tcp.h> lacks the last.
constexpr std::uint8_t kTimeWait = 6;
constexpr std::uint8_t kNewSynRecv = 12;

void copy_address(const asio::ip::address& address, __be32 (&out)[4]) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(&out[0], bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(&out[0], bytes.data(), bytes.size());
  }
}

template <typename T>
T read_at(std::string_view bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

std::uint32_t next_sequence() {
  static std::uint32_t sequence = 0;
  return ++sequence;
}

}  // namespace

std::string build_owner_query(const ConnectionEnds& ends, std::uint32_t sequence) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = sequence;
  auto& request = message.request;
  request.sdiag_family = ends.client.address().is_v4() ? AF_INET : AF_INET6;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0U;
  request.id.idiag_sport = htons(ends.client.port());
  request.id.idiag_dport = htons(ends.server.port());
  copy_address(ends.client.address(), request.id.idiag_src);
  copy_address(ends.server.address(), request.id.idiag_dst);
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return {reinterpret_cast<const char*>(&message), sizeof message};
}

Result<uid_t> read_owner_reply(std::string_view bytes, std::uint32_t sequence) {
  std::size_t offset = 0;
  while (bytes.size() - offset >= sizeof(nlmsghdr)) {
    const auto header = read_at<nlmsghdr>(bytes, offset);
    if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > bytes.size() - offset) {
      return Failure{"the kernel's socket report is truncated"};
    }
    if (header.nlmsg_seq != sequence) {
      return Failure{"the kernel's socket report answers another query"};
    }
    const std::string_view payload =
        bytes.substr(offset + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN);
    switch (header.nlmsg_type) {
      case NLMSG_ERROR: {
        if (payload.size() < sizeof(int)) return Failure{"the kernel's error report is truncated"};
        const int error = read_at<int>(payload, 0);
        if (error == 0) return Failure{"the kernel reported no such socket"};
        return Failure{posix_error("socket lookup", -error)};
      }
      case NLMSG_DONE:
        return Failure{"the kernel reported no such socket"};
      case SOCK_DIAG_BY_FAMILY: {
        if (payload.size() < sizeof(inet_diag_msg)) {
          return Failure{"the kernel's socket report is truncated"};
        }
        const auto found = read_at<inet_diag_msg>(payload, 0);
        // Neither a TIME-WAIT remnant nor a socket no process holds has an
        // owner; the kernel fills in uid 0 for both.
        if (found.idiag_state == kTimeWait || found.idiag_state == kNewSynRecv) {
          return Failure{"the client's socket is already closed"};
        }
        if (found.idiag_inode == 0) return Failure{"no process holds the client's socket"};
        return static_cast<uid_t>(found.idiag_uid);
      }
      default:
        break;  // nothing of ours: look at the next message
    }
    offset += NLMSG_ALIGN(header.nlmsg_len);
    if (offset > bytes.size()) break;
  }
  return Failure{"the kernel's socket report holds no answer"};
}

asio::awaitable<Result<uid_t>> find_peer_user(tcp::socket& accepted) {
  boost::system::error_code ec;
  ConnectionEnds ends{accepted.remote_endpoint(ec), {}};
  if (!ec) ends.server = accepted.local_endpoint(ec);
  if (ec) co_return Failure{"the connection has no addresses: " + ec.message()};

  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
  if (fd < 0) co_return Failure{posix_error("netlink socket", errno)};
  asio::posix::stream_descriptor diag(co_await asio::this_coro::executor, fd);

  const std::uint32_t sequence = next_sequence();
  const std::string query = build_owner_query(ends, sequence);
  // The kernel handles a netlink request within send() and queues its
  // answer, so this never waits.
  if (::send(fd, query.data(), query.size(), MSG_DONTWAIT) != static_cast<ssize_t>(query.size())) {
    co_return Failure{posix_error("netlink send", errno)};
  }
  asio::steady_timer limit(diag.get_executor(), kPeerLookupTimeout);
  alignas(nlmsghdr) std::array<char, 8192> reply{};
  ssize_t n;
  for (;;) {
    auto first = co_await (diag.async_wait(asio::posix::descriptor_base::wait_read, kUseTuple) ||
                           limit.async_wait(kUseTuple));
    if (first.index() == 1) co_return Failure{"the kernel did not answer the socket lookup"};
    if (auto [wait_ec] = std::get<0>(first); wait_ec) {
      co_return Failure{"netlink wait: " + wait_ec.message()};
    }
    n = ::recv(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_TRUNC);
    // The loop's readiness is a hint (it may come late, for a socket since
    // closed whose number was reused): nothing there yet means wait on.
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
  }
  if (n < 0) co_return Failure{posix_error("netlink receive", errno)};
  if (static_cast<std::size_t>(n) > reply.size()) {
    co_return Failure{"the kernel's socket report is larger than expected"};
  }
  co_return read_owner_reply(std::string_view(reply.data(), static_cast<std::size_t>(n)), sequence);
}

std::optional<uid_t> unmapped_uid() {
  std::ifstream map("/proc/self/uid_map");
  std::uint64_t inside = 0, outside = 0, count = 0;
  // The machine's own namespace maps all of 0 to 2^32 - 2 onto itself.
  if (map >> inside >> outside >> count && inside == 0 && outside == 0 && count == 4294967295U &&
      !(map >> inside)) {
    return std::nullopt;
  }
  uid_t overflow = 65534;
  std::ifstream("/proc/sys/kernel/overflowuid") >> overflow;
  return overflow;
}

Result<uid_t> check_peer_lookup() {
  try {
    asio::io_context io(1);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    std::optional<Result<uid_t>> found;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { found.emplace(co_await find_peer_user(accepted)); },
        [&found](const std::exception_ptr& error) {
          if (!error) return;
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            found.emplace(Failure{std::string("the lookup failed: ") + e.what()});
          }
        });
    io.run();
    if (!found) return Failure{"the lookup did not finish"};
    if (!*found) return *found;
    if (**found != geteuid()) {
      return Failure{"the kernel names uid " + std::to_string(**found) +
                     " as the owner of this process's own connection, not uid " +
                     std::to_string(geteuid())};
    }
    return *found;
  } catch (const boost::system::system_error& e) {
    return Failure{std::string("cannot make a loopback connection to look up: ") + e.what()};
  }
}

}  // namespace nimbrel::frame
