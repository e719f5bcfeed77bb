// The HTTP frame around the two endpoints: routing, the cross-origin policy,
// the HTTP/1.1 details browsers and curl rely on, start-up, and the rule that
// only docker runs wait for each other.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace nimbrel::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kOtherOrigin[] = "https://app.example:8443";
constexpr char kCommand[] = R"({"textoComando":"docker stdout ran"})";
constexpr char kRanBody[] =
    R"({"success":true,"stdout":"ran","stderr":"","type":"success",)"
    R"("message":"Comando ejecutado correctamente.","returncode":0})";
constexpr std::size_t kMiB = 1024 * 1024;
// What a request that needs no docker child may take while one runs.
constexpr auto kPrompt = 100ms;

class FrameTest : public ::testing::Test {
 protected:
  // Counts what the service did between two points of a test.
  struct Effects {
    std::size_t console_lines;
    std::size_t docker_calls;
  };
  Effects effects() const { return {service_.stdout_lines().size(), fake_calls().size()}; }
  void expect_nothing_since(const Effects& before) const {
    Effects now = effects();
    EXPECT_EQ(now.console_lines, before.console_lines) << "a console line was written";
    EXPECT_EQ(now.docker_calls, before.docker_calls) << "docker was started";
  }

  static Service::Options with_two_origins() {
    Service::Options options;
    options.args = {"--allow-origin", kOrigin, "--allow-origin", kOtherOrigin};
    return options;
  }
  Service service_{with_two_origins()};
};

TEST_F(FrameTest, UnknownPathsAreNotFoundAndRunNothing) {
  struct Case {
    const char* method;
    const char* target;
  };
  const Case cases[] = {
      {"GET", "/"},           {"POST", "/"},         {"POST", "/Execute"},
      {"POST", "/execute/"},  {"POST", "/exec"},     {"POST", "/docker-login/x"},
      {"POST", "/execute%20"}, {"GET", "/docs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Effects before = effects();
    HttpReply reply = http(c.method, c.target, kCommand, {{"Content-Type", "application/json"}});
    EXPECT_TRUE(is_detail_reply(reply, 404));
    expect_nothing_since(before);
  }
}

TEST_F(FrameTest, OtherMethodsOnTheTwoPathsAreNotAllowed) {
  struct Case {
    const char* method;
    const char* target;
    Headers headers;
  };
  const Case cases[] = {
      {"GET", "/execute", {}},
      {"PUT", "/execute", {}},
      {"PATCH", "/execute", {}},
      {"DELETE", "/docker-login", {}},
      {"GET", "/docker-login?x=1", {}},
      // OPTIONS without Access-Control-Request-Method is no preflight: it is routed.
      {"OPTIONS", "/execute", {{"Origin", kOrigin}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Effects before = effects();
    HttpReply reply = http(c.method, c.target, kCommand, c.headers);
    EXPECT_TRUE(is_detail_reply(reply, 405));
    EXPECT_EQ(reply.header("Allow"), "POST");
    expect_nothing_since(before);
  }
}

TEST_F(FrameTest, QueryStringIsIgnoredForRouting) {
  HttpReply reply = post_json("/execute?from=page&x=%20", kCommand);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kRanBody);
}

TEST_F(FrameTest, BodyThatIsNotAJsonObjectGetsTheGenericFailureAndRunsNothing) {
  const std::string deep = R"({"textoComando":"docker stdout ran","n":)" +
                           std::string(100000, '[') + std::string(100000, ']') + "}";
  const std::string cases[] = {
      "",
      "[]",
      R"(["docker stdout ran"])",
      R"("docker stdout ran")",
      "5",
      "null",
      "{",
      R"({"textoComando":"docker stdout ran")",
      R"({"textoComando":"docker stdout ran"} {})",
      "{\"textoComando\":\"docker stdout \xff\xfe\"}",  // not UTF-8
      deep,
  };
  for (const char* target : {"/execute", "/docker-login"}) {
    for (const std::string& body : cases) {
      SCOPED_TRACE(std::string(target) + " with body [" + body.substr(0, 60) + "]");
      Effects before = effects();
      HttpReply reply = post_json(target, body);
      EXPECT_TRUE(is_detail_reply(reply, 500));
      expect_nothing_since(before);
    }
  }
  // Still serving after all of that.
  EXPECT_EQ(post_json("/execute", kCommand).body, kRanBody);
}

TEST_F(FrameTest, CrossOriginPolicyDecidesBeforeAnyHandler) {
  struct Case {
    const char* what;
    const char* method;
    const char* target;
    Headers headers;
    int status;
    Headers expected;              // exact values; Vary only has to name Origin
    std::vector<std::string> absent;
    bool runs;
  };
  const std::vector<std::string> kAllCors = {
      "Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
      "Access-Control-Allow-Methods", "Access-Control-Allow-Headers", "Access-Control-Max-Age"};
  const std::vector<std::string> kPreflightOnly = {
      "Access-Control-Allow-Methods", "Access-Control-Allow-Headers", "Access-Control-Max-Age"};
  const Headers kAdmitted = {{"Access-Control-Allow-Origin", kOrigin},
                             {"Access-Control-Allow-Credentials", "true"},
                             {"Access-Control-Expose-Headers", "Retry-After, Allow"},
                             {"Vary", "Origin"}};
  auto preflight = [](const char* method, const char* request_headers) {
    Headers h = {{"Origin", kOrigin}, {"Access-Control-Request-Method", method}};
    if (request_headers) h.emplace_back("Access-Control-Request-Headers", request_headers);
    return h;
  };
  auto granted = [](const char* method, const char* headers) {
    Headers h = {{"Access-Control-Allow-Origin", kOrigin},
                 {"Access-Control-Allow-Credentials", "true"},
                 {"Access-Control-Allow-Methods", method},
                 {"Vary", "Origin"},
                 {"Access-Control-Max-Age", "600"}};
    if (headers) h.emplace_back("Access-Control-Allow-Headers", headers);
    return h;
  };

  const Case cases[] = {
      {"no Origin: served, no CORS headers", "POST", "/execute", {}, 200, {}, kAllCors, true},
      {"listed origin", "POST", "/execute", {{"Origin", kOrigin}}, 200, kAdmitted, kPreflightOnly,
       true},
      {"second listed origin", "POST", "/execute", {{"Origin", kOtherOrigin}}, 200,
       {{"Access-Control-Allow-Origin", kOtherOrigin},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Expose-Headers", "Retry-After, Allow"},
        {"Vary", "Origin"}},
       kPreflightOnly, true},
      {"listed origin on an unknown path", "GET", "/nope", {{"Origin", kOrigin}}, 404, kAdmitted,
       kPreflightOnly, false},
      {"foreign origin", "POST", "/execute", {{"Origin", "http://evil.test"}}, 403, {}, kAllCors,
       false},
      {"foreign origin is refused before routing", "POST", "/nope",
       {{"Origin", "http://evil.test"}}, 403, {}, kAllCors, false},
      {"trailing slash is another origin", "POST", "/execute",
       {{"Origin", "http://localhost:3000/"}}, 403, {}, kAllCors, false},
      {"other port", "POST", "/execute", {{"Origin", "http://localhost:3001"}}, 403, {}, kAllCors,
       false},
      {"other scheme", "POST", "/execute", {{"Origin", "https://localhost:3000"}}, 403, {},
       kAllCors, false},
      {"case differs", "POST", "/execute", {{"Origin", "http://LOCALHOST:3000"}}, 403, {},
       kAllCors, false},
      {"opaque origin", "POST", "/docker-login", {{"Origin", "null"}}, 403, {}, kAllCors, false},
      {"two Origin headers, one listed", "POST", "/execute",
       {{"Origin", kOrigin}, {"Origin", "http://evil.test"}}, 403, {}, kAllCors, false},
      {"preflight asking for Content-Type", "OPTIONS", "/execute",
       preflight("POST", "content-type"), 200, granted("POST", "content-type"), {}, false},
      {"preflight asking for no headers", "OPTIONS", "/execute", preflight("POST", nullptr), 200,
       granted("POST", nullptr), {"Access-Control-Allow-Headers"}, false},
      {"preflight list echoed exactly", "OPTIONS", "/docker-login",
       preflight("POST", "Content-Type, X-Trace-Id"), 200,
       granted("POST", "Content-Type, X-Trace-Id"), {}, false},
      {"preflight for another method", "OPTIONS", "/execute", preflight("PUT", nullptr), 200,
       granted("PUT", nullptr), {}, false},
      {"preflight is answered before routing", "OPTIONS", "/nope",
       preflight("POST", "content-type"), 200, granted("POST", "content-type"), {}, false},
      {"preflight from a foreign origin", "OPTIONS", "/execute",
       {{"Origin", "http://evil.test"}, {"Access-Control-Request-Method", "POST"}}, 403, {},
       kAllCors, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Effects before = effects();
    Headers headers = c.headers;
    headers.emplace_back("Content-Type", "application/json");
    HttpReply reply =
        http(c.method, c.target, std::string(c.method) == "OPTIONS" ? "" : kCommand, headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 403 || c.status == 404) {
      EXPECT_TRUE(is_detail_reply(reply, c.status));
    }
    if (c.status == 200 && std::string(c.method) == "POST") {
      EXPECT_EQ(reply.body, kRanBody);
    }
    for (const auto& [name, value] : c.expected) {
      if (name == "Vary") {
        EXPECT_NE(reply.header(name).find(value), std::string::npos) << name << ": " << reply.header(name);
      } else {
        EXPECT_EQ(reply.header(name), value) << name;
      }
    }
    for (const std::string& name : c.absent) EXPECT_FALSE(reply.has_header(name)) << name;
    Effects now = effects();
    EXPECT_EQ(now.console_lines - before.console_lines, c.runs ? 1u : 0u);
    EXPECT_EQ(now.docker_calls - before.docker_calls, c.runs ? 1u : 0u);
  }
}

TEST(FrameWithoutAllowedOrigins, EveryOriginIsRefusedAndRequestsWithoutOneAreServed) {
  Service service;
  HttpReply cross = post_json("/execute", kCommand, {{"Origin", kOrigin}});
  EXPECT_TRUE(is_detail_reply(cross, 403));
  EXPECT_FALSE(cross.has_header("Access-Control-Allow-Origin"));
  HttpReply preflight = http("OPTIONS", "/execute", {},
                             {{"Origin", kOrigin}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_TRUE(is_detail_reply(preflight, 403));
  EXPECT_TRUE(fake_calls().empty());
  EXPECT_TRUE(service.stdout_lines().empty());

  HttpReply local = post_json("/execute", kCommand);
  EXPECT_EQ(local.status, 200);
  EXPECT_EQ(local.body, kRanBody);
}

TEST_F(FrameTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Connection connection;
  const Headers json = {{"Content-Type", "application/json"}};
  EXPECT_EQ(connection.request("POST", "/execute", kCommand, json).body, kRanBody);
  EXPECT_TRUE(is_detail_reply(connection.request("GET", "/nope"), 404));
  EXPECT_TRUE(is_detail_reply(connection.request("POST", "/execute", "[]", json), 500));
  HttpReply login = connection.request("POST", "/docker-login",
                                       R"({"username":"alice","password":"pw"})", json);
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(json_object(login).at("type"), "success");

  // Two requests in one write are answered in order.
  connection.send(request_text("POST", "/execute", R"({"textoComando":"docker stdout one"})", json) +
                  request_text("POST", "/execute", R"({"textoComando":"docker stdout two"})", json));
  EXPECT_EQ(json_object(connection.read_reply()).at("stdout"), "one");
  EXPECT_EQ(json_object(connection.read_reply()).at("stdout"), "two");
  EXPECT_FALSE(connection.closed_by_peer(200ms));
}

TEST_F(FrameTest, ChunkedRequestBodyIsRead) {
  Connection connection;
  connection.send(
      "POST /execute HTTP/1.1\r\nHost: 127.0.0.1:5001\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n"
      "9\r\n{\"textoCo\r\n"
      "1a\r\nmando\":\"docker stdout ran\"\r\n"
      "1\r\n}\r\n"
      "0\r\n\r\n");
  HttpReply reply = connection.read_reply();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kRanBody);
}

// A GET may carry a body; routes that do not read one drop it as it comes,
// whole or in chunks, and the connection goes on with the next request.
TEST_F(FrameTest, BodyOnARouteThatReadsNoneIsDroppedAndTheConnectionGoesOn) {
  const HttpReply document = http("GET", "/openapi.json");
  ASSERT_EQ(document.status, 200);
  const std::string megabyte(kMiB, 'x');
  const std::string bodies[] = {
      "Content-Length: " + std::to_string(kMiB) + "\r\n\r\n" + megabyte,
      "Transfer-Encoding: chunked\r\n\r\n80000\r\n" + megabyte.substr(0, kMiB / 2) +
          "\r\n80000\r\n" + megabyte.substr(0, kMiB / 2) + "\r\n0\r\n\r\n",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 30));
    Connection connection;
    connection.send("GET /openapi.json HTTP/1.1\r\nHost: 127.0.0.1:5001\r\n" + body);
    const HttpReply reply = connection.read_reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, document.body);
    EXPECT_EQ(connection.request("POST", "/execute", kCommand).body, kRanBody);
  }
}

TEST_F(FrameTest, ExpectContinueIsAnsweredBeforeTheBodyIsSentToHttp11Only) {
  struct Case {
    const char* version;
    const char* expect;
    bool continue_sent;
  };
  const Case cases[] = {
      {"HTTP/1.1", "100-continue", true},
      {"HTTP/1.1", "100-Continue", true},
      {"HTTP/1.1", "100-CONTINUE", true},
      {"HTTP/1.0", "100-continue", false},  // HTTP/1.0 has no interim replies
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.expect);
    Connection connection;
    connection.send(std::string("POST /execute ") + c.version +
                    "\r\nHost: 127.0.0.1:5001\r\n"
                    "Content-Type: application/json\r\nExpect: " +
                    c.expect + "\r\nContent-Length: " + std::to_string(std::strlen(kCommand)) +
                    "\r\n\r\n");
    // curl waits a second for this before it sends the body anyway.
    if (c.continue_sent) {
      ASSERT_TRUE(connection.readable_within(500ms)) << "no 100 Continue";
      EXPECT_EQ(connection.read_reply().status, 100);
    } else {
      EXPECT_FALSE(connection.readable_within(500ms)) << "an interim reply to HTTP/1.0";
    }
    connection.send(kCommand);
    HttpReply reply = connection.read_reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kRanBody);
  }
}

// HEAD is GET without the body: the same status and fields, Content-Length
// included, and the connection in step for the next request.
TEST_F(FrameTest, HeadGetsTheHeaderOfGetAndNoBody) {
  const HttpReply get = http("GET", "/openapi.json");
  ASSERT_EQ(get.status, 200);
  ASSERT_FALSE(get.body.empty());
  struct Case {
    const char* target;
    int status;
    std::size_t length;
  };
  const std::string nope_body = http("GET", "/nope").body;
  const Case cases[] = {
      {"/openapi.json", 200, get.body.size()},
      {"http://127.0.0.1:5001/openapi.json", 200, get.body.size()},
      {"/nope", 404, nope_body.size()},
      {"/execute", 405, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Connection connection;
    connection.send(request_text("HEAD", c.target, {}, {}) +
                    request_text("GET", "/nope", {}, {{"Connection", "close"}}));
    const std::string raw = connection.read_until_quiet(2000ms);
    const auto end_of_head = raw.find("\r\n\r\n");
    ASSERT_NE(end_of_head, std::string::npos) << raw;
    const std::string head = raw.substr(0, end_of_head + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << head;
    if (c.length > 0) {
      EXPECT_NE(head.find("Content-Length: " + std::to_string(c.length) + "\r\n"),
                std::string::npos)
          << head;
    }
    if (c.status == 405) {
      EXPECT_NE(head.find("Allow: POST\r\n"), std::string::npos) << head;
    }
    // The next bytes are the second reply, not a body.
    EXPECT_TRUE(raw.substr(end_of_head + 4).starts_with("HTTP/1.1 404 ")) << raw;
  }
  EXPECT_EQ(http("OPTIONS", "/openapi.json").header("Allow"), "GET, HEAD");
}

TEST_F(FrameTest, HeaderOverEightKibibytesIs431) {
  Effects before = effects();
  HttpReply big = post_json("/execute", kCommand, {{"X-Padding", std::string(9000, 'a')}});
  EXPECT_TRUE(is_detail_reply(big, 431));
  expect_nothing_since(before);

  HttpReply fits = post_json("/execute", kCommand, {{"X-Padding", std::string(6000, 'a')}});
  EXPECT_EQ(fits.status, 200);
  EXPECT_EQ(fits.body, kRanBody);
}

TEST_F(FrameTest, BodyOverOneMebibyteIs413) {
  auto padded = [](std::size_t size) {
    std::string body = kCommand;
    body.resize(size, ' ');  // trailing white space keeps it valid JSON
    return body;
  };
  const std::string head =
      "POST /execute HTTP/1.1\r\nHost: 127.0.0.1:5001\r\nContent-Type: application/json\r\n";
  {
    SCOPED_TRACE("Content-Length one byte over");
    Effects before = effects();
    Connection connection;
    connection.send(head + "Content-Length: " + std::to_string(kMiB + 1) + "\r\n\r\n");
    // A server may refuse on the length alone or only after reading the body.
    if (!connection.readable_within(500ms)) connection.send(padded(kMiB + 1));
    EXPECT_TRUE(is_detail_reply(connection.read_reply(), 413));
    expect_nothing_since(before);
  }
  {
    SCOPED_TRACE("chunked, over in total");
    Effects before = effects();
    Connection connection;
    connection.send(head + "Transfer-Encoding: chunked\r\n\r\n");
    std::string body = padded(kMiB + 1);
    for (std::size_t pos = 0; pos < body.size(); pos += 65536) {
      std::string piece = body.substr(pos, 65536);
      std::ostringstream chunk;
      chunk << std::hex << piece.size() << "\r\n" << piece << "\r\n";
      if (!connection.send(chunk.str()) || connection.readable_within(0ms)) break;
    }
    connection.send("0\r\n\r\n");
    EXPECT_TRUE(is_detail_reply(connection.read_reply(), 413));
    expect_nothing_since(before);
  }
  {
    SCOPED_TRACE("exactly one mebibyte");
    HttpReply reply = post_json("/execute", padded(kMiB));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kRanBody);
  }
}

TEST_F(FrameTest, MalformedRequestsAre400) {
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "POST /execute HTTP/1.1\r\nHost: localhost\r\nContent-Length: abc\r\n\r\n",
      "POST /execute HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
      "POST /execute HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
      "POST /execute HTTP/1.1\r\nBad Header\r\n\r\n",
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(request);
    Effects before = effects();
    Connection connection;
    connection.send(request);
    EXPECT_TRUE(is_detail_reply(connection.read_reply(), 400));
    expect_nothing_since(before);
  }
}

TEST_F(FrameTest, RequestsNeedingNoChildAreAnsweredWhileACommandRuns) {
  Connection running;
  running.send(request_text("POST", "/execute", R"({"textoComando":"docker sleep 3"})",
                            {{"Content-Type", "application/json"}}));
  wait_for_fake_calls(1);

  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const Headers json = {{"Content-Type", "application/json"}};
  const Case cases[] = {
      {"preflight",
       request_text("OPTIONS", "/execute", {},
                    {{"Origin", kOrigin}, {"Access-Control-Request-Method", "POST"},
                     {"Access-Control-Request-Headers", "content-type"}}),
       200},
      {"foreign origin", request_text("POST", "/execute", kCommand, {{"Origin", "http://evil.test"}}),
       403},
      {"not found", request_text("GET", "/nope", {}, {}), 404},
      {"method not allowed", request_text("GET", "/execute", {}, {}), 405},
      {"malformed", "GARBAGE\r\n\r\n", 400},
      {"generic failure", request_text("POST", "/execute", "[]", json), 500},
      {"command missing", request_text("POST", "/execute", "{}", json), 400},
      {"not a docker command", request_text("POST", "/execute", R"({"textoComando":"ls"})", json),
       403},
      {"login refused", request_text("POST", "/docker-login", R"({"username":""})", json), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = Clock::now();
    Connection connection;
    connection.send(c.request);
    HttpReply reply = connection.read_reply(5000ms);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_LT(took, kPrompt) << "answered after " << took.count() << " ms";
  }

  HttpReply slow = running.read_reply();
  EXPECT_EQ(json_object(slow).at("type"), "success_without_output");
  EXPECT_EQ(fake_calls().size(), 1u) << "only the sleeping command ran";
}

TEST(FrameStartup, WritesOneLineOnStderrAndNothingOnStdout) {
  Service::Options options;
  options.args = {"--allow-origin", kOrigin};
  Service service(options);
  std::string err;
  for (auto deadline = Clock::now() + 1s; Clock::now() < deadline;) {
    if ((err = service.stderr_text()).find('\n') != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.back(), '\n') << err;
  EXPECT_NE(err.find("127.0.0.1:5001"), std::string::npos) << err;
  EXPECT_NE(err.find(kOrigin), std::string::npos) << err;
  EXPECT_EQ(service.stdout_text(), "");
}

// The service's code where it runs: an executable mapping backed by no file
// (empty when the code is still mapped from the file), and the huge pages it
// holds.
struct CodeMapping {
  std::string anonymous;
  long huge_kib = 0;
};

CodeMapping code_mapping(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  CodeMapping code;
  bool anonymous_code = false;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find(' ') < line.find(':')) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, path;
      fields >> range >> perms >> offset >> device >> inode >> path;
      anonymous_code = perms.find('x') != std::string::npos && inode == "0" && path.empty();
      if (anonymous_code) code.anonymous = line;
    } else if (anonymous_code && line.rfind("AnonHugePages:", 0) == 0) {
      code.huge_kib += std::stol(line.substr(14));
    }
  }
  return code;
}

bool huge_pages_on_request() {
  std::ifstream modes_file("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string modes;
  std::getline(modes_file, modes);
  return modes.find("[always]") != std::string::npos ||
         modes.find("[madvise]") != std::string::npos;
}

// The service moves its code onto a huge page at start-up where the kernel
// gives huge pages to a region that asks; elsewhere it keeps its file pages.
TEST(FrameStartup, CodeRunsFromAHugePageWhereTheKernelOffersThem) {
  if (!huge_pages_on_request()) GTEST_SKIP() << "no transparent huge pages on request here";
  Service::Options options;
  options.args = {"--allow-origin", kOrigin};
  Service service(options);
  const CodeMapping code = code_mapping(service.pid());
  EXPECT_FALSE(code.anonymous.empty()) << "the code is still mapped from the file";
  EXPECT_GE(code.huge_kib, 2048) << code.anonymous;
}

// The one start-up line says where the code ended up, and it is true:
// moved onto huge pages exactly when the mapping shows it, else why not.
TEST(FrameStartup, StartUpLineSaysWhetherTheCodeMovedOntoHugePages) {
  Service service;
  std::string err;
  for (auto deadline = Clock::now() + 1s; Clock::now() < deadline;) {
    if ((err = service.stderr_text()).find('\n') != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  const bool moved = !code_mapping(service.pid()).anonymous.empty();
  const bool says_moved = err.find(" of code on huge pages)") != std::string::npos;
  const bool says_why_not = err.find("; code on small pages: ") != std::string::npos;
  EXPECT_EQ(says_moved, moved) << err;
  EXPECT_EQ(says_why_not, !moved) << err;
  if (!huge_pages_on_request()) {
    EXPECT_NE(err.find("code on small pages: the kernel gives no huge pages on request)"),
              std::string::npos)
        << err;
  }
}

TEST(FrameStartup, BadOriginIsRefusedWithExitStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {"--allow-origin", "http://localhost:3000/"},
      {"--allow-origin", "http://localhost:3000/app"},
      {"--allow-origin", "*"},
      {"--allow-origin", "null"},
      {"--allow-origin", "ftp://localhost"},
      {"--allow-origin", "localhost:3000"},
      {"--allow-origin", "http://"},
      {"--allow-origin", ""},
      {"--allow-origin", kOrigin, "--allow-origin", "http://localhost:3000?x=1"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    ExitedRun run = run_to_exit(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(FrameStartup, PortTakenIsReportedWithTheAddressAndExitStatus1) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5001);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0)
      << "127.0.0.1:5001 is not free for this test";
  ASSERT_EQ(::listen(fd, 4), 0);

  ExitedRun run = run_to_exit({});
  ::close(fd);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find("127.0.0.1:5001"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace nimbrel::e2e
