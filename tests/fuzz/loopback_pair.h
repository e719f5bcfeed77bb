#pragma once
// A connected pair of sockets over loopback for the fuzz targets that drive
// the service's own connection code.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fuzz_check.h"

namespace nimbrel::fuzz {

// Connects `client` to `server` through `acceptor`, on the loop: a blocking
// connect that a timer signal of libFuzzer interrupts may still complete
// later, and be taken for the next input's connection.
inline void connect_through_loop(boost::asio::io_context& io,
                                 boost::asio::ip::tcp::acceptor& acceptor,
                                 boost::asio::ip::tcp::socket& client,
                                 boost::asio::ip::tcp::socket& server) {
  boost::system::error_code connected = boost::asio::error::would_block;
  boost::system::error_code accepted = boost::asio::error::would_block;
  acceptor.async_accept(server, [&](const boost::system::error_code& ec) { accepted = ec; });
  client.async_connect(acceptor.local_endpoint(),
                       [&](const boost::system::error_code& ec) { connected = ec; });
  io.restart();
  io.run();
  check(!connected && !accepted, "cannot connect over loopback");
}

}  // namespace nimbrel::fuzz
