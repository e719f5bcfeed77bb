// A terminal session itself: a real upgrade on a loopback TCP connection and
// a real child on a pseudo-terminal (a small fake docker), then whatever a
// client may send: frames of every opcode, masked or not, fragmented or
// not, resizes, pings, messages at and past the limit, raw bytes, pauses, the
// service stopping, and the client leaving at any point by a reset, a close or
// a closing handshake. Nothing may escape the session or trip an assertion
// (Beast's included: a second closing handshake does), it must end once the
// client has left, and the terminal slot, the child and every descriptor must
// come back.
//
// Input: the first byte picks the child (bits 0-2) and how the client leaves
// (bits 3-4); the rest is a list of actions, each an action byte and its
// operands (see act()).

#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <sstream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "docker_ops/terminal_limit.h"
#include "docker_ops/terminal.h"
#include "frame/message.h"
#include "fuzz_check.h"
#include "loopback_pair.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using nimbrel::fuzz::check;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// A docker on PATH for the children: one that echoes what it reads, one that
// takes no input, one that ends at once, one that floods its terminal.
void install_fake_docker() {
  static const bool installed = [] {
    char dir[] = "/tmp/nimbrel-terminal-fuzz-XXXXXX";
    check(::mkdtemp(dir) != nullptr, "cannot make a directory for the fake docker");
    const std::string path = std::string(dir) + "/docker";
    std::ofstream(path) << "#!/bin/sh\n"
                           "case \"$1\" in\n"
                           "  cat) exec cat ;;\n"
                           "  raw) stty raw -echo; exec sleep 30 ;;\n"
                           "  exit) exit 3 ;;\n"
                           "  flood) exec head -c 300000 /dev/zero ;;\n"
                           "esac\n";
    check(::chmod(path.c_str(), 0755) == 0, "cannot make the fake docker executable");
    const char* old = std::getenv("PATH");
    ::setenv("PATH", (std::string(dir) + ":" + (old ? old : "/usr/bin:/bin")).c_str(), 1);
    return true;
  }();
  (void)installed;
}

int open_descriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

// Children of this process, zombies included, but for the symbolizer
// libFuzzer starts to print what it finds.
int children_left() {
  int count = 0;
  const std::string parent = std::to_string(::getpid());
  if (DIR* dir = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(dir)) {
      std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto open = line.find('(');
      const auto close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos) continue;
      const std::string name = line.substr(open + 1, close - open - 1);
      std::string state;
      std::string ppid;
      std::istringstream(line.substr(close + 2)) >> state >> ppid;
      if (ppid == parent && name != "llvm-symbolizer") ++count;
    }
    ::closedir(dir);
  }
  return count;
}

std::string client_frame(unsigned char head, std::string_view payload, bool masked) {
  std::string frame(1, static_cast<char>(head));
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (payload.size() < 126) {
    frame += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    frame += static_cast<char>(mask_bit | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame += static_cast<char>((payload.size() >> shift) & 0xff);
    }
  }
  if (masked) frame += std::string(4, '\0');  // a zero mask leaves the payload as it is
  return frame + std::string(payload);
}

std::string first_message(unsigned choice) {
  switch (choice) {
    case 1: return R"({"textoComando":"docker cat","cols":80,"rows":24})";
    case 2: return R"({"textoComando":"docker raw","cols":80,"rows":24})";
    case 3: return R"({"textoComando":"docker exit","cols":80,"rows":24})";
    case 4: return R"({"textoComando":"docker flood","cols":80,"rows":24})";
    case 5: return R"({"textoComando":"ls","cols":80,"rows":24})";
    default: return "";  // the actions send the first message, if any
  }
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(kUseTuple);
}

// False when the service has not taken the bytes soon (it reads no more
// until its terminal takes input) or the connection is gone.
asio::awaitable<bool> send(tcp::socket& client, std::string bytes) {
  auto sent = co_await (asio::async_write(client, asio::buffer(bytes), kUseTuple) ||
                        pause(100ms));
  co_return sent.index() == 0 && !std::get<0>(std::get<0>(sent));
}

asio::awaitable<void> receive_all(tcp::socket& client) {
  static char chunk[65536];
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), kUseTuple);
    if (ec) break;
  }
}

struct Script {
  std::string_view bytes;
  std::size_t at = 0;
  bool more() const { return at < bytes.size(); }
  unsigned char byte() { return more() ? static_cast<unsigned char>(bytes[at++]) : 0; }
  std::string_view take(std::size_t n) {
    const std::string_view taken = bytes.substr(at, n);
    at += taken.size();
    return taken;
  }
};

// Plays the actions, then leaves as `leave` says. Each action byte's low
// three bits pick it, the rest is its argument:
//   0 a frame: a header byte (FIN, RSV, opcode), two length bytes, the
//     payload; unmasked when bit 3 is set
//   1 raw bytes: a length byte, then the bytes
//   2 a pause of 2 ms times the argument
//   3 leave now
//   4 a resize to the next two bytes as cols and rows
//   5 a binary message of 64 KiB, one byte more when bit 3 is set
//   6 the service stops
//   7 a ping with as many payload bytes as the argument
asio::awaitable<void> drive(tcp::socket& client, Script script, unsigned leave,
                            nimbrel::ShutdownRoster& roster, std::string first) {
  bool going = first.empty() || co_await send(client, client_frame(0x81, first, true));
  while (going && script.more()) {
    const unsigned char action = script.byte();
    const unsigned argument = action >> 3;
    switch (action & 7) {
      case 0: {
        const unsigned char head = script.byte();
        const std::size_t length = std::size_t{script.byte()} << 8 | script.byte();
        going = co_await send(client, client_frame(head, script.take(length), !(action & 8)));
        break;
      }
      case 1:
        going = co_await send(client, std::string(script.take(script.byte())));
        break;
      case 2:
        co_await pause(std::chrono::milliseconds(2 * argument));
        break;
      case 3:
        going = false;
        break;
      case 4: {
        const std::string cols = std::to_string(script.byte());
        const std::string rows = std::to_string(script.byte());
        going = co_await send(
            client,
            client_frame(0x81, R"({"resize":{"cols":)" + cols + R"(,"rows":)" + rows + "}}", true));
        break;
      }
      case 5:
        going = co_await send(
            client, client_frame(0x82, std::string(64 * 1024 + (action & 8 ? 1 : 0), 'x'), true));
        break;
      case 6:
        roster.stop();
        break;
      case 7:
        going = co_await send(client, client_frame(0x89, script.take(argument), true));
        break;
    }
  }
  boost::system::error_code ignored;
  switch (leave) {
    case 0:  // a reset
      client.set_option(asio::socket_base::linger(true, 0), ignored);
      break;
    case 1:  // a plain close
      break;
    case 2:  // a closing handshake, answered or not in a short while
      if (co_await send(client, client_frame(0x88, "\x03\xe8", true))) co_await pause(20ms);
      break;
    case 3:  // the sending side ends first
      client.shutdown(tcp::socket::shutdown_send, ignored);
      co_await pause(20ms);
      break;
  }
  client.close(ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  install_fake_docker();
  const unsigned flags = data[0];
  const Script script{std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};

  static asio::io_context io(1);
  static tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int descriptors_before = open_descriptors();
  nimbrel::ShutdownRoster roster;
  nimbrel::docker_ops::TerminalLimit terminals(nimbrel::docker_ops::kTerminalLimit, roster);
  std::ostream console(nullptr);  // console lines are dropped

  tcp::socket client(io);
  tcp::socket server(io);
  nimbrel::fuzz::connect_through_loop(io, acceptor, client, server);

  // The upgrade request as the frame hands it on; its handshake reply goes
  // to the client like any other bytes.
  nimbrel::frame::Request request(http::verb::get, "/terminal", 11);
  request.set(http::field::host, "127.0.0.1:5001");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.set(http::field::sec_websocket_version, "13");
  nimbrel::frame::Reply reply;
  bool answered = false;
  asio::co_spawn(io, nimbrel::docker_ops::open_terminal(request, terminals, console),
                 [&](std::exception_ptr failure, nimbrel::frame::Reply made) {
                   check(!failure, "open_terminal threw");
                   reply = std::move(made);
                   answered = true;
                 });
  io.restart();
  io.run();
  auto* upgrade = std::get_if<nimbrel::frame::UpgradeReply>(&reply);
  check(answered && upgrade != nullptr && upgrade->take_over != nullptr, "the upgrade was refused");

  bool ended = false;
  asio::co_spawn(io, upgrade->take_over(boost::beast::tcp_stream(std::move(server)), request),
                 [&ended](std::exception_ptr failure) {
                   check(!failure, "an exception escaped the terminal");
                   ended = true;
                 });
  asio::co_spawn(io,
                 drive(client, script, (flags >> 3) & 3, roster, first_message(flags & 7)) &&
                     receive_all(client),
                 asio::detached);
  io.restart();
  io.run();

  check(ended, "the terminal did not end after the client left");
  check(terminals.open() == 0, "the terminal slot did not come back");
  check(children_left() == 0, "a child was left behind");
  check(open_descriptors() == descriptors_before, "a descriptor was left open");
  return 0;
}
