#include "frame/client_gone.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <string>

namespace nimbrel::frame {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Waits until the service's end has seen what the client did.
void settle(tcp::socket& socket) {
  pollfd polled{socket.native_handle(), POLLIN | POLLRDHUP, 0};
  ::poll(&polled, 1, 1000);
}

TEST(ClientGone, IsTheClientEndingItsSideOrResettingNotItsSilenceOrItsBytes) {
  struct Case {
    const char* what;
    std::function<void(tcp::socket& client)> act;
    bool gone;
  };
  const Case cases[] = {
      {"quiet", [](tcp::socket&) {}, false},
      {"bytes unread", [](tcp::socket& client) { client.send(asio::buffer(std::string("GET"))); },
       false},
      {"its side ended", [](tcp::socket& client) { client.shutdown(tcp::socket::shutdown_send); },
       true},
      {"bytes, then its side ended",
       [](tcp::socket& client) {
         client.send(asio::buffer(std::string("GET")));
         client.shutdown(tcp::socket::shutdown_send);
       },
       true},
      {"reset",
       [](tcp::socket& client) {
         client.set_option(asio::socket_base::linger(true, 0));
         client.close();
       },
       true},
  };
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket served = acceptor.accept();
    c.act(client);
    if (c.gone) settle(served);
    EXPECT_EQ(client_gone(served.native_handle()), c.gone);
  }
}

TEST(ClientGone, ADescriptorThatIsNotOpenIsGone) {
  asio::io_context io;
  tcp::socket socket(io, tcp::v4());
  const int fd = socket.native_handle();
  socket.close();
  EXPECT_TRUE(client_gone(fd));
  EXPECT_TRUE(client_gone(-1));  // a closed socket's handle
}

}  // namespace
}  // namespace nimbrel::frame
