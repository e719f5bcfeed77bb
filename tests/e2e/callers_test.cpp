// Who may call, checked with real users: the client runs under setpriv as
// another uid, and the kernel, not the request, says who it is. Also the
// refusals a request's header decides, and the bound on waiting commands.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "socket_owner.h"

namespace nimbrel::e2e {
namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kStranger = 65533;  // no entry in the user database
constexpr char kRootRefusal[] =
    R"j({"detail":"this service serves only the programs of its own user, root (uid 0)"})j";

struct Call {
  const char* name;
  std::vector<std::string> curl_args;  // before the URL
  const char* path;
};

// The calls a program of another user could make: each route, live output,
// a preflight from a listed origin, and a path that does not exist.
const std::vector<Call>& every_route() {
  static const std::vector<Call> calls = {
      {"execute",
       {"-H", "Content-Type: application/json", "-d", R"({"textoComando":"docker stdout hi"})"},
       "/execute"},
      {"live output",
       {"-N", "-H", "Content-Type: application/json", "-H", "Accept: application/x-ndjson", "-d",
        R"({"textoComando":"docker stdout hi"})"},
       "/execute"},
      {"login",
       {"-H", "Content-Type: application/json", "-d",
        R"({"username":"me","password":"pw","registry":"127.0.0.1:5050"})"},
       "/docker-login"},
      {"document", {}, "/openapi.json"},
      {"preflight",
       {"-X", "OPTIONS", "-H", std::string("Origin: ") + kOrigin, "-H",
        "Access-Control-Request-Method: POST", "-H",
        "Access-Control-Request-Headers: content-type"},
       "/execute"},
      {"no such path", {}, "/nothing-here"},
  };
  return calls;
}

// What curl, run as `uid` through setpriv, got: the final reply's status,
// header block and body (curl undoes chunked coding).
struct CurlReply {
  int status = 0;
  std::string head;
  std::string body;
};

CurlReply curl_as(uid_t uid, const std::vector<std::string>& curl_args, const std::string& path) {
  const std::string id = std::to_string(uid);
  std::vector<std::string> args = {"setpriv", "--reuid", id,   "--regid",    id,  "--clear-groups",
                                   "curl",    "-s",      "-i", "--max-time", "10"};
  args.insert(args.end(), curl_args.begin(), curl_args.end());
  args.push_back("http://127.0.0.1:5001" + path);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string raw;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("curl as uid " + id + " failed with status " + std::to_string(status) +
                             "; it printed [" + raw + "]");
  }
  CurlReply reply;
  // Interim replies (1xx) come first, each with a header block of its own.
  for (;;) {
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos || !raw.starts_with("HTTP/")) {
      throw std::runtime_error("curl printed no reply: [" + raw + "]");
    }
    reply.head = raw.substr(0, end);
    raw.erase(0, end + 4);
    reply.status = std::stoi(reply.head.substr(reply.head.find(' ') + 1));
    if (reply.status >= 200) break;
  }
  reply.body = raw;
  return reply;
}

Service::Options with_args(std::vector<std::string> args) {
  Service::Options options;
  options.args = std::move(args);
  return options;
}

TEST(Callers, AnotherUserIsRefusedOnEveryRouteAndNothingRuns) {
  Service service(with_args({"--allow-origin", kOrigin}));
  for (const auto& call : every_route()) {
    SCOPED_TRACE(call.name);
    const CurlReply reply = curl_as(kNobody, call.curl_args, call.path);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, kRootRefusal);
    EXPECT_EQ(reply.head.find("Access-Control-"), std::string::npos) << reply.head;
  }
  EXPECT_TRUE(fake_calls().empty());
  EXPECT_EQ(service.stdout_text(), "");
  // The service still serves its own user.
  EXPECT_EQ(post_json("/execute", R"({"textoComando":"docker stdout hi"})").status, 200);
}

TEST(Callers, AllowedUserGetsEveryRoute) {
  Service service(with_args({"--allow-origin", kOrigin, "--allow-user", "nobody"}));
  const std::vector<int> expected = {200, 200, 200, 200, 200, 404};
  for (std::size_t i = 0; i < every_route().size(); ++i) {
    const auto& call = every_route()[i];
    SCOPED_TRACE(call.name);
    const CurlReply reply = curl_as(kNobody, call.curl_args, call.path);
    EXPECT_EQ(reply.status, expected[i]) << reply.body;
    if (std::string(call.name) == "live output") {
      EXPECT_EQ(reply.body.substr(0, reply.body.find('\n')), R"({"stream":"stdout","data":"hi"})");
    }
    if (std::string(call.name) == "preflight") {
      EXPECT_NE(reply.head.find(std::string("Access-Control-Allow-Origin: ") + kOrigin),
                std::string::npos)
          << reply.head;
    }
  }
  const auto calls = fake_calls();
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[2].args.front(), "login");
}

TEST(Callers, OwnUserAndRootAreServedOthersAreNot) {
  Service::Options as_nobody;
  as_nobody.run_as = kNobody;
  Service service(as_nobody);
  const std::string command = R"({"textoComando":"docker stdout hi"})";
  EXPECT_EQ(post_json("/execute", command).status, 200);  // this test runs as root
  const auto own = curl_as(kNobody, every_route()[0].curl_args, "/execute");
  EXPECT_EQ(own.status, 200) << own.body;
  const auto other = curl_as(kStranger, every_route()[0].curl_args, "/execute");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(
      other.body,
      R"j({"detail":"this service serves only the programs of its own user, nobody (uid 65534)"})j");
  EXPECT_EQ(fake_calls().size(), 2U);
}

// A refused caller's connections are answered before they ask and closed,
// so idle ones cannot pile up until the service's own user is locked out.
// The sockets are made here as uid 65534 (the kernel records the thread's
// file-system uid as their owner), so they can be held open side by side.
TEST(Callers, AnotherUsersIdleConnectionsAreAnsweredAndClosedAtOnce) {
  Service service;
  std::vector<Connection> idle;
  {
    support::SocketOwner nobody(kNobody);
    for (int i = 0; i < 200; ++i) idle.emplace_back();
  }
  EXPECT_EQ(post_json("/execute", R"({"textoComando":"docker stdout hi"})").status, 200);
  const auto start = std::chrono::steady_clock::now();
  for (Connection& connection : idle) {
    const HttpReply reply = connection.read_reply(milliseconds(5000));
    ASSERT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, kRootRefusal);
    EXPECT_EQ(reply.header("Connection"), "close");
    EXPECT_TRUE(connection.closed_by_peer(milliseconds(5000)));
  }
  // Far below the idle limit of a minute: nothing waited for a request.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(fake_calls().size(), 1U);
}

TEST(Callers, StartUpWithoutAWorkingLookupExitsNamingTheWayOut) {
  Service::Options sandboxed;
  sandboxed.without_netlink = true;
  try {
    Service refused(sandboxed);
    FAIL() << "the service started without a working lookup";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("status 1 "), std::string::npos) << what;
    EXPECT_NE(what.find("cannot tell which user a caller is"), std::string::npos) << what;
    EXPECT_NE(what.find("Address family not supported"), std::string::npos) << what;
    EXPECT_NE(what.find("--allow-any-user"), std::string::npos) << what;
  }
  sandboxed.args = {"--allow-any-user"};
  Service unchecked(sandboxed);
  EXPECT_EQ(post_json("/execute", R"({"textoComando":"docker stdout hi"})").status, 200);
}

// Each is refused on its header alone: the 1 MiB body it announces does not
// come, and the reply must not wait for it. A program of the service's own
// user keeps its connection: the rest of the body, when it comes, is dropped
// and the next request is served.
TEST(HeaderRefusals, ComeAtOnceWithoutTheBodyAndRunNothing) {
  Service service(with_args({"--allow-origin", kOrigin}));
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const std::string length = "Content-Type: application/json\r\nContent-Length: 1048576\r\n";
  const Case cases[] = {
      {"foreign Host", "POST /execute HTTP/1.1\r\nHost: attacker.example:5001\r\n" + length, 421},
      // An absolute-form target's authority takes the place of Host.
      {"foreign authority",
       "POST http://attacker.example/execute HTTP/1.1\r\nHost: 127.0.0.1:5001\r\n" + length, 421},
      {"foreign authority, loopback port",
       "POST http://attacker.example:5001/execute?x HTTP/1.1\r\nHost: localhost\r\n" + length,
       421},
      {"foreign origin",
       "POST /execute HTTP/1.1\r\nHost: 127.0.0.1:5001\r\nOrigin: http://attacker.example\r\n" +
           length,
       403},
      {"no such path", "POST /nothing HTTP/1.1\r\nHost: 127.0.0.1:5001\r\n" + length, 404},
      {"wrong method", "PUT /execute HTTP/1.1\r\nHost: 127.0.0.1:5001\r\n" + length, 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection;
    connection.send(c.head + "\r\n" + std::string(1000, 'x'));
    EXPECT_TRUE(is_detail_reply(connection.read_reply(milliseconds(2000)), c.status));
    connection.send(std::string(1048576 - 1000, 'x'));
    EXPECT_EQ(connection.request("GET", "/openapi.json").status, 200);
  }
  EXPECT_TRUE(fake_calls().empty());
  EXPECT_EQ(service.stdout_text(), "");
}

TEST(HeaderRefusals, ForeignHostOnAGetIsRefusedBeforeRouting) {
  Service service;
  for (const char* host : {"attacker.example:5001", "127.0.0.1.nip.io", "[::2]"}) {
    SCOPED_TRACE(host);
    const auto reply = http("GET", "/openapi.json", {}, {{"Host", host}});
    EXPECT_TRUE(is_detail_reply(reply, 421));
  }
  EXPECT_EQ(http("GET", "/openapi.json", {}, {{"Host", "LOCALHOST:5001"}}).status, 200);
}

TEST(WaitQueue, SixtyFourWaitInOrderAndTheNextIsTurnedAwayAtOnce) {
  Service service;
  Connection running;
  running.send(request_text("POST", "/execute", R"({"textoComando":"docker sleep 30"})",
                            {{"Content-Type", "application/json"}}));
  wait_for_fake_calls(1);

  std::vector<Connection> waiting;
  for (int i = 0; i < 64; ++i) {
    waiting.emplace_back();
    waiting.back().send(request_text(
        "POST", "/execute", R"({"textoComando":"docker stdout )" + std::to_string(i) + R"("})",
        {{"Content-Type", "application/json"}}));
    std::this_thread::sleep_for(milliseconds(10));  // so they arrive in this order
  }
  const auto start = std::chrono::steady_clock::now();
  const HttpReply turned_away = post_json("/execute", R"({"textoComando":"docker stdout late"})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  EXPECT_TRUE(is_detail_reply(turned_away, 503));
  EXPECT_EQ(turned_away.header("Retry-After"), "1");

  running.abort();  // the client leaves: its command ends and the queue moves
  for (int i = 0; i < 64; ++i) {
    SCOPED_TRACE(i);
    const HttpReply reply = waiting[static_cast<std::size_t>(i)].read_reply();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json_object(reply).at("stdout").as_string(), std::to_string(i));
  }
  const auto calls = fake_calls();
  ASSERT_EQ(calls.size(), 65U);
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].args.at(1), std::to_string(i - 1));
  }
}

}  // namespace
}  // namespace nimbrel::e2e
