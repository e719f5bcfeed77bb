#pragma once
// Which user owns the client's end of a loopback TCP connection, asked of the
// kernel through its socket-diagnostics netlink interface (what `ss -e`
// uses; no privileges needed). Both ends of a loopback connection live in one
// network namespace, so the client's socket can be looked up by its 4-tuple.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace nimbrel::frame {

// A connection as the client sees it: its own address, and the server's.
// REQUIRES: both of one family (IPv4 or IPv6).
struct ConnectionEnds {
  boost::asio::ip::tcp::endpoint client;
  boost::asio::ip::tcp::endpoint server;
};

// The kernel answers at once; this only bounds a reply that never comes.
inline constexpr std::chrono::seconds kPeerLookupTimeout{2};

// The bytes of one netlink request asking for the TCP socket whose local end
// is `ends.client` and whose remote end is `ends.server` (an exact lookup,
// not a dump).
std::string build_owner_query(const ConnectionEnds& ends, std::uint32_t sequence);

// Reads the kernel's reply to build_owner_query(..., sequence): the uid of the
// socket's owner. Fails, saying why, on an error reply (e.g. no such socket),
// a truncated or foreign message, or a socket whose owner the kernel cannot
// tell: one in TIME-WAIT or one no process holds any more, which the kernel
// reports as uid 0 although no root process owns it.
Result<uid_t> read_owner_reply(std::string_view bytes, std::uint32_t sequence);

// The owner of the client's end of `accepted` (a connection this process
// accepted), found with one netlink round trip on the socket's executor; the
// loop is never blocked. Fails, saying why, whenever the kernel does not
// answer with an owner (a sandbox without netlink, the client already gone).
boost::asio::awaitable<Result<uid_t>> find_peer_user(boost::asio::ip::tcp::socket& accepted);

// The uid that stands for "not mapped here" when this process runs in a user
// namespace that does not map every uid (systemd's PrivateUsers=yes): the
// kernel reports every other user, root included, as that one uid, so it
// names nobody in particular. nullopt in the machine's own namespace.
std::optional<uid_t> unmapped_uid();

// For start-up: connects to a listener of its own on 127.0.0.1 and checks that
// find_peer_user() names this process's effective user. Blocks for that one
// round trip. Fails, saying why, when the lookup does not work here.
Result<uid_t> check_peer_lookup();

}  // namespace nimbrel::frame
