#pragma once
// Whether a client has left its connection, the one test the session's
// client watch and a terminal's WebSocket both make. The loop's readiness of
// a socket is only a hint (it may come late, for a socket since closed whose
// number was reused), so what it reports is taken from the socket itself.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace nimbrel::frame {

// True once the connection on `fd` has been reset or has failed, or the
// client has ended its side of it (bytes it sent before may still be
// unread); asked without waiting. A descriptor that is not open counts as
// gone.
bool client_gone(int fd);

// Completes once client_gone(socket) holds, or when the wait on the socket
// fails (cancelled, the socket closed). It waits only for a socket error, so
// a client that ends its side is seen only when this starts or after a
// reset: meant for a connection nothing else reads meanwhile.
boost::asio::awaitable<void> until_client_gone(boost::asio::ip::tcp::socket& socket);

}  // namespace nimbrel::frame
