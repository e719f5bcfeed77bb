#include "frame/peer_user.h"

#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "service_process.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace nimbrel::frame {
namespace {

template <typename T>
T read_at(const std::string& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

template <typename T>
void append(std::string& bytes, const T& value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string message(std::uint16_t type, std::uint32_t sequence, const std::string& payload) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(payload.size()));
  header.nlmsg_type = type;
  header.nlmsg_seq = sequence;
  std::string bytes;
  append(bytes, header);
  bytes += payload;
  bytes.resize(NLMSG_ALIGN(bytes.size()), '\0');
  return bytes;
}

std::string socket_report(std::uint32_t sequence, std::uint32_t uid, std::uint8_t state,
                          std::uint32_t inode) {
  inet_diag_msg found{};
  found.idiag_family = AF_INET;
  found.idiag_state = state;
  found.idiag_uid = uid;
  found.idiag_inode = inode;
  std::string payload;
  append(payload, found);
  return message(SOCK_DIAG_BY_FAMILY, sequence, payload);
}

std::string error_report(std::uint32_t sequence, int error) {
  nlmsgerr report{};
  report.error = error;
  std::string payload;
  append(payload, report);
  return message(NLMSG_ERROR, sequence, payload);
}

TEST(PeerUserTest, QueryNamesTheClientsSocketExactly) {
  struct Case {
    const char* client;
    const char* server;
    std::uint8_t family;
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.1", AF_INET}, {"::1", "::1", AF_INET6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    const ConnectionEnds ends{{asio::ip::make_address(c.client), 40001},
                              {asio::ip::make_address(c.server), 5001}};
    const std::string bytes = build_owner_query(ends, 77);
    ASSERT_EQ(bytes.size(), sizeof(nlmsghdr) + sizeof(inet_diag_req_v2));
    const auto header = read_at<nlmsghdr>(bytes, 0);
    EXPECT_EQ(header.nlmsg_len, bytes.size());
    EXPECT_EQ(header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST);  // one socket, not a dump
    EXPECT_EQ(header.nlmsg_seq, 77U);
    const auto request = read_at<inet_diag_req_v2>(bytes, sizeof(nlmsghdr));
    EXPECT_EQ(request.sdiag_family, c.family);
    EXPECT_EQ(request.sdiag_protocol, IPPROTO_TCP);
    EXPECT_EQ(ntohs(request.id.idiag_sport), 40001);
    EXPECT_EQ(ntohs(request.id.idiag_dport), 5001);
    EXPECT_EQ(request.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
    EXPECT_EQ(request.id.idiag_cookie[1], INET_DIAG_NOCOOKIE);
    if (c.family == AF_INET) {
      EXPECT_EQ(ntohl(request.id.idiag_src[0]), INADDR_LOOPBACK);
      EXPECT_EQ(ntohl(request.id.idiag_dst[0]), INADDR_LOOPBACK);
    } else {
      const auto loopback = asio::ip::address_v6::loopback().to_bytes();
      EXPECT_EQ(std::memcmp(request.id.idiag_src, loopback.data(), loopback.size()), 0);
      EXPECT_EQ(std::memcmp(request.id.idiag_dst, loopback.data(), loopback.size()), 0);
    }
  }
}

TEST(PeerUserTest, ReplyGivesAnOwnerOnlyForASocketAProcessHolds) {
  constexpr std::uint32_t kSeq = 9;
  constexpr std::uint8_t kEstablished = 1, kFinWait2 = 5, kTimeWait = 6;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<uid_t> owner;  // nullopt: no answer
    const char* says = "";       // part of the failure text
  };
  std::string full = socket_report(kSeq, 1000, kEstablished, 4711);
  const Case cases[] = {
      {"held socket", full, 1000},
      {"half-closed but held", socket_report(kSeq, 1000, kFinWait2, 4711), 1000},
      {"root's socket", socket_report(kSeq, 0, kEstablished, 4711), 0},
      {"with trailing attributes", full + std::string(8, '\0'), 1000},
      {"after a message of another type", message(NLMSG_NOOP, kSeq, std::string(4, '\0')) + full,
       1000},
      // Both read as uid 0 in the kernel's report, yet root owns neither.
      {"TIME-WAIT remnant", socket_report(kSeq, 0, kTimeWait, 0), std::nullopt, "closed"},
      {"orphaned socket", socket_report(kSeq, 0, kFinWait2, 0), std::nullopt, "no process"},
      {"no such socket", error_report(kSeq, -ENOENT), std::nullopt, "No such file or directory"},
      {"not permitted", error_report(kSeq, -EPERM), std::nullopt, "not permitted"},
      {"bare acknowledgement", error_report(kSeq, 0), std::nullopt, "no such socket"},
      {"end of dump", message(NLMSG_DONE, kSeq, std::string(4, '\0')), std::nullopt,
       "no such socket"},
      {"another query's answer", socket_report(kSeq + 1, 1000, kEstablished, 4711), std::nullopt,
       "another query"},
      {"cut short", full.substr(0, full.size() - 8), std::nullopt, "truncated"},
      {"report too short for its type", message(SOCK_DIAG_BY_FAMILY, kSeq, std::string(8, 'x')),
       std::nullopt, "truncated"},
      {"empty", "", std::nullopt, "no answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto owner = read_owner_reply(c.bytes, kSeq);
    if (c.owner) {
      ASSERT_TRUE(owner.ok()) << owner.error();
      EXPECT_EQ(*owner, *c.owner);
    } else {
      ASSERT_FALSE(owner.ok()) << "owner " << *owner;
      EXPECT_NE(owner.error().find(c.says), std::string::npos) << owner.error();
    }
  }
}

TEST(PeerUserTest, UnmappedUidIsKnownOnlyInsideAPartialUserNamespace) {
  const std::string own = support::file_text("/proc/self/uid_map");
  if (own.find("4294967295") != std::string::npos) EXPECT_FALSE(unmapped_uid().has_value());
  // A fresh user namespace maps nobody until told: there, every owner reads
  // as the overflow uid.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(2);
    const auto unmapped = unmapped_uid();
    ::_exit(unmapped && *unmapped == 65534 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no user namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A connection to a listener of the test's own on 127.0.0.1, and the lookup
// of its client's owner run on a loop.
class LiveLookup : public ::testing::Test {
 protected:
  Result<uid_t> look_up(tcp::socket& server_side) {
    std::optional<Result<uid_t>> found;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> { found.emplace(co_await find_peer_user(server_side)); },
        asio::detached);
    io_.run();
    io_.restart();
    if (!found) return Failure{"the lookup did not finish"};
    return *found;
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

TEST_F(LiveLookup, NamesTheOwnerOfALiveClient) {
  tcp::socket client(io_);
  client.connect(acceptor_.local_endpoint());
  tcp::socket server_side = acceptor_.accept();
  const auto owner = look_up(server_side);
  ASSERT_TRUE(owner.ok()) << owner.error();
  EXPECT_EQ(*owner, geteuid());
  EXPECT_TRUE(check_peer_lookup().ok());
}

TEST_F(LiveLookup, ClientThatClosedFirstHasNoOwner) {
  struct Case {
    const char* name;
    bool reset;  // SO_LINGER 0: the socket is gone at once
  };
  for (const Case c : {Case{"reset", true}, Case{"closed", false}}) {
    SCOPED_TRACE(c.name);
    tcp::socket client(io_);
    client.connect(acceptor_.local_endpoint());
    tcp::socket server_side = acceptor_.accept();
    if (c.reset) client.set_option(asio::socket_base::linger(true, 0));
    client.close();
    // A closed client's socket may read as owned by uid 0 for a while; the
    // lookup must not take that for root.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto owner = look_up(server_side);
    EXPECT_FALSE(owner.ok()) << "owner " << *owner;
  }
}

TEST_F(LiveLookup, ClosedServerSocketFails) {
  tcp::socket client(io_);
  client.connect(acceptor_.local_endpoint());
  tcp::socket server_side = acceptor_.accept();
  server_side.close();
  const auto owner = look_up(server_side);
  ASSERT_FALSE(owner.ok());
  EXPECT_NE(owner.error().find("no addresses"), std::string::npos) << owner.error();
}

}  // namespace
}  // namespace nimbrel::frame
