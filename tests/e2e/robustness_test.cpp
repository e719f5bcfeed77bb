// How the service holds up when clients and commands misbehave: clients that
// leave while their command runs (and ones that only look as if they did),
// the bounds on output, time and connections, stopping on a signal, the
// descriptors and children it keeps, hostile requests, and many clients at once.

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "socket_owner.h"

namespace nimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr char kNoCommand[] = R"({"error":"No se recibió un comando"})";
constexpr char kDockerOnly[] = R"({"error":"Solo se permiten comandos Docker"})";
const Headers kJson = {{"Content-Type", "application/json"}};

// ---- requests and replies -------------------------------------------------

std::string execute_request(std::string_view text, Headers headers = kJson) {
  return request_text("POST", "/execute", command_body(text), headers);
}

std::string ran_body(std::string_view out) {
  return R"({"success":true,"stdout":)" + boost::json::serialize(boost::json::string(out)) +
         R"(,"stderr":"","type":"success","message":"Comando ejecutado correctamente.",)"
         R"("returncode":0})";
}

const std::string kNoOutputBody =
    R"({"success":true,"stdout":"","stderr":"","type":"success_without_output",)"
    R"("message":"Comando ejecutado correctamente sin devolver una salida.","returncode":0})";

// The next final reply; interim 1xx replies are passed over.
HttpReply final_reply(Connection& connection, milliseconds limit = kReplyLimit) {
  for (;;) {
    HttpReply reply = connection.read_reply(limit);
    if (reply.status >= 200) return reply;
  }
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string all;
  for (std::size_t i = 0; i < times; ++i) all += text;
  return all;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- processes, as /proc tells --------------------------------------------

struct ProcessStat {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgid = 0;
};

std::vector<ProcessStat> all_processes() {
  std::vector<ProcessStat> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
      continue;
    }
    const std::string stat = file_text(entry.path() / "stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;  // ended meanwhile
    std::istringstream rest(stat.substr(paren + 2));
    ProcessStat process;
    process.pid = static_cast<pid_t>(std::stol(name));
    rest >> process.state >> process.ppid >> process.pgid;
    found.push_back(process);
  }
  return found;
}

// Processes of this group that still run (zombies do not count).
std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> members;
  for (const ProcessStat& p : all_processes()) {
    if (p.pgid == pgid && p.state != 'Z' && p.state != 'X') members.push_back(p.pid);
  }
  return members;
}

// Children of `pid`, zombies included.
std::size_t child_count(pid_t pid) {
  const auto processes = all_processes();
  return static_cast<std::size_t>(std::count_if(
      processes.begin(), processes.end(), [&](const ProcessStat& p) { return p.ppid == pid; }));
}

std::vector<std::string> open_fd_targets(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    targets.push_back(entry.path().filename().string() + " -> " +
                      fs::read_symlink(entry.path(), link_ec).string());
  }
  std::sort(targets.begin(), targets.end());
  return targets;
}

std::size_t open_fd_count(pid_t pid) { return open_fd_targets(pid).size(); }

// The count once it has not changed for a while (connections the service is
// still closing, say), within a few seconds.
std::size_t settled_fd_count(pid_t pid) {
  std::size_t count = open_fd_count(pid);
  for (int unchanged = 0, tries = 0; unchanged < 5 && tries < 100; ++tries) {
    std::this_thread::sleep_for(50ms);
    const std::size_t now = open_fd_count(pid);
    unchanged = now == count ? unchanged + 1 : 0;
    count = now;
  }
  return count;
}

// A number from /proc/PID/status, e.g. "VmHWM" in kB.
long status_value(pid_t pid, std::string_view key) {
  std::istringstream in(file_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(std::string(key) + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

long peak_resident_mib(pid_t pid) { return status_value(pid, "VmHWM") / 1024; }
long resident_mib(pid_t pid) { return status_value(pid, "VmRSS") / 1024; }

// The service's resident memory once a first command has run: what it
// holds whatever the output, its code and its loop included.
long settled_resident_mib(const Service& service) {
  if (post_json("/execute", command_body("docker stdout settled")).status != 200) return -1;
  return resident_mib(service.pid());
}

// What 64 MiB of collected output may cost the service beyond its own size
// after a first command (its code and loop, many times larger in a sanitizer
// build than in an optimised one), whatever the build: under one and a half
// times the output, so it is held once, never twice.
constexpr long kLargeOutputGrowthMiB = 96;

// The soft and hard "Max open files" of /proc/PID/limits.
std::pair<std::string, std::string> descriptor_limits(pid_t pid) {
  std::istringstream in(file_text("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// ---- the fake docker's `stay` mode ----------------------------------------

std::string call_dir(const FakeCall& call) {
  const std::string suffix = "." + std::to_string(call.pid);
  for (const auto& entry : fs::directory_iterator(fake_log_dir())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("call.", 0) == 0 && name.size() > suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return entry.path().string();
    }
  }
  return {};
}

// When each process of a `stay` call noted SIGTERM (seconds since the epoch),
// 0 for one that never did.
struct SigtermNotes {
  double main = 0;
  double helper = 0;
};

SigtermNotes sigterm_notes(const FakeCall& call) {
  SigtermNotes notes;
  std::istringstream in(file_text(call_dir(call) + "/sigterm"));
  std::string who;
  double when = 0;
  while (in >> who >> when) (who == "main" ? notes.main : notes.helper) = when;
  return notes;
}

// Waits until `count` stay calls are ready to note SIGTERM; returns them by start.
std::vector<FakeCall> wait_for_ready_stays(std::size_t count, milliseconds limit = 10s) {
  std::vector<FakeCall> ready;
  auto enough = [&]() {
    ready.clear();
    for (const FakeCall& call : fake_calls()) {
      if (!call.args.empty() && call.args[0] == "stay" && fs::exists(call_dir(call) + "/ready")) {
        ready.push_back(call);
      }
    }
    return ready.size() >= count;
  };
  if (!wait_until(enough, limit)) {
    throw std::runtime_error(std::to_string(ready.size()) + " stay calls ready, not " +
                             std::to_string(count));
  }
  return ready;
}

bool console_lines_reach(const Service& service, std::size_t count) {
  return wait_until([&] { return service.stdout_lines().size() >= count; }, 5s);
}

// ---- a client that leaves, and one that only seems to ---------------------

TEST(ClientGone, EndsTheCommandsProcessGroupAndFreesTheRunSlot) {
  Service service;
  // (A client leaving a live output stream is the live output tests' case.)
  struct Case {
    const char* what;
    std::string after;  // sent while the command runs
    bool half_close;    // then the sending side is ended
    bool close;         // then the connection is closed
    bool abort;         // a reset rather than an orderly close
  };
  const Case cases[] = {
      {"closed while waiting for the reply", "", false, true, false},
      {"reset while waiting for the reply", "", false, true, true},
      {"one stray byte, then closed", "\r", false, true, false},
      {"an empty line, then closed", "\r\n", false, true, false},
      {"sending side ended, still reading", "", true, false, false},
      {"sending side ended, then closed", "", true, true, false},
      {"next request pipelined, then sending side ended",
       execute_request("docker stdout never"), true, false, false},
  };
  std::size_t stays = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = std::make_unique<Connection>();
    client->send(execute_request("docker stay"));
    const FakeCall stay = wait_for_ready_stays(++stays).back();
    if (!c.after.empty()) client->send(c.after);
    if (c.half_close) client->half_close();
    if (c.half_close && c.close) std::this_thread::sleep_for(300ms);
    if (c.abort) client->abort();
    if (c.close) client.reset();

    EXPECT_TRUE(wait_until(
        [&] {
          const SigtermNotes notes = sigterm_notes(stay);
          return notes.main > 0 && notes.helper > 0;
        },
        3s))
        << "SIGTERM did not reach docker and the helper in its group";
    EXPECT_TRUE(wait_until([&] { return live_group_members(stay.pgid).empty(); }, 6s));
    if (client) {
      EXPECT_TRUE(client->closed_by_peer(3s)) << "a reply came, or the connection stayed";
    }
    const auto asked = Clock::now();
    EXPECT_EQ(post_json("/execute", command_body("docker stdout next")).body, ran_body("next"));
    EXPECT_LT(Clock::now() - asked, 2s) << "the next command waited";
  }
  for (const FakeCall& call : fake_calls()) {
    EXPECT_NE(call.args, (Args{"stdout", "never"})) << "a request after the leaving was run";
  }
}

// A docker that writes while it stops (as the client does with "Gracefully
// stopping...") must be able to: its pipes stay open and read until it ends.
TEST(ClientGone, CommandWritingWhileItStopsFinishesItsCleanStop) {
  Service service;
  auto client = std::make_unique<Connection>();
  client->send(execute_request("docker stop-noisily"));
  ASSERT_TRUE(wait_until(
      [] {
        const auto calls = fake_calls();
        return !calls.empty() && fs::exists(call_dir(calls[0]) + "/ready");
      },
      5s));
  const FakeCall call = fake_calls()[0];
  client.reset();

  EXPECT_TRUE(wait_until([&] { return fs::exists(call_dir(call) + "/stopped"); }, 6s))
      << "it died before its stop was done (its pipes were closed)";
  EXPECT_TRUE(wait_until([&] { return live_group_members(call.pgid).empty(); }, 3s));
  EXPECT_EQ(post_json("/execute", command_body("docker stdout next")).body, ran_body("next"));
}

TEST(ClientGone, CommandIgnoringSigtermIsKilledAfterFiveSecondsAndTheNextStartsThen) {
  Service service;
  auto gone = std::make_unique<Connection>();
  gone->send(execute_request("docker stay 600 ignore-term"));
  const FakeCall stay = wait_for_ready_stays(1).back();
  Connection next;
  next.send(execute_request("docker stdout next"));
  ASSERT_TRUE(console_lines_reach(service, 2)) << "the second request did not arrive";
  gone.reset();

  EXPECT_EQ(final_reply(next, 15s).body, ran_body("next"));
  const std::vector<FakeCall> calls = fake_calls();
  ASSERT_EQ(calls.size(), 2u);
  const SigtermNotes notes = sigterm_notes(stay);
  ASSERT_GT(notes.main, 0) << "no SIGTERM came first";
  EXPECT_EQ(calls[0].end, 0) << "it ended by itself instead of being killed";
  const double waited = calls[1].start - notes.main;
  EXPECT_GE(waited, 4.5) << "SIGKILL came too early, or the next command overlapped it";
  EXPECT_LE(waited, 8.0) << "the next command waited long after the kill";
  EXPECT_TRUE(live_group_members(stay.pgid).empty());
}

TEST(ClientGone, QueuedRequestOfAGoneClientIsNeverStarted) {
  Service service;
  Connection running;
  running.send(execute_request("docker stay 1.5"));
  wait_for_ready_stays(1);
  {
    Connection queued;
    queued.send(execute_request("docker stdout never"));
    ASSERT_TRUE(console_lines_reach(service, 2));
  }
  Connection after;
  after.send(execute_request("docker stdout after"));
  ASSERT_TRUE(console_lines_reach(service, 3));

  EXPECT_EQ(final_reply(running).body, ran_body("stayed"));
  EXPECT_EQ(final_reply(after).body, ran_body("after"));
  const std::vector<FakeCall> calls = fake_calls();
  ASSERT_EQ(calls.size(), 2u) << "the request of the client that left was started";
  EXPECT_EQ(calls[1].args, (Args{"stdout", "after"}));
  EXPECT_LT(calls[1].start - calls[0].end, 2.0) << "the dropped request held up the next";
}

TEST(ClientStays, PipeliningClientIsNotTakenForGone) {
  Service service;
  struct Case {
    const char* what;
    std::string pipelined;  // sent while the first request runs
    std::vector<std::string> then;  // the replies after the first
  };
  // More than the buffer holds: the rest waits in the socket for its turn.
  std::string many;
  std::vector<std::string> many_replies;
  for (int i = 0; i < 40; ++i) {
    many += execute_request("docker stdout p" + std::to_string(i));
    many_replies.push_back(ran_body("p" + std::to_string(i)));
  }
  const Case cases[] = {
      {"next request pipelined while the first runs", execute_request("docker stdout two"),
       {ran_body("two")}},
      {"forty requests pipelined, past what is read ahead", many, many_replies},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_fake_log();
    Connection client;
    client.send(execute_request("docker stay 1"));
    wait_for_ready_stays(1);
    client.send(c.pipelined);

    EXPECT_EQ(final_reply(client).body, ran_body("stayed"));
    for (const std::string& wanted : c.then) EXPECT_EQ(final_reply(client).body, wanted);
    const std::vector<FakeCall> calls = fake_calls();
    ASSERT_EQ(calls.size(), 1 + c.then.size());
    EXPECT_EQ(sigterm_notes(calls[0]).main, 0) << "the command was ended";
  }
}

// A quick command has been answered before what is left of its group is
// killed; it is killed all the same, and the slot waits for that.
TEST(ClientStays, AHelperLeftInTheGroupOfAnAnsweredCommandIsEnded) {
  Service service;
  Connection client;
  EXPECT_EQ(client.exchange(execute_request("docker leave-quiet-child")).status, 200);
  const FakeCall call = wait_for_fake_calls(1).back();
  ASSERT_GT(call.child, 0);
  EXPECT_TRUE(wait_until([&] { return live_group_members(call.pgid).empty(); }, 3s))
      << "the helper outlived the command's reply";
  EXPECT_EQ(client.exchange(execute_request("docker stdout next")).body, ran_body("next"));
}

// Caps the send buffers of the sockets made from now on in this test's own
// network namespace, so that a client that does not read stalls the service's
// writes after a few replies. False (and nothing changed) outside a namespace
// of its own or without the right to.
bool cap_send_buffers(int bytes) {
  std::error_code ec;
  if (fs::read_symlink("/proc/self/ns/net", ec) == fs::read_symlink("/proc/1/ns/net", ec)) {
    return false;
  }
  std::ofstream out("/proc/sys/net/ipv4/tcp_wmem");
  out << "4096 " << bytes << " " << bytes << "\n";
  out.close();
  return static_cast<bool>(out);
}

// A client that does not read its replies holds its own connection, never the
// run slot: another client's command runs at once.
TEST(ClientStays, UnreadRepliesDoNotHoldTheRunSlot) {
  if (!cap_send_buffers(16 * 1024)) GTEST_SKIP() << "cannot cap the send buffers here";
  Service service;
  const std::string word(8000, 'y');
  std::string short_replies;
  for (int i = 0; i < 12; ++i) short_replies += execute_request("docker stdout " + word);
  struct Case {
    const char* what;
    std::string requests;
  };
  const Case cases[] = {
      {"short replies, one of them taken in part", short_replies},
      {"a reply too large to be written at once", execute_request("docker flood 2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A receive buffer this small fills with the first reply.
    const int reader = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(reader, 0);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(support::kServicePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(reader, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(reader, c.requests.data(), c.requests.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.requests.size()));
    // Until the service is stuck on a reply this client does not take.
    std::this_thread::sleep_for(500ms);

    const auto asked = Clock::now();
    EXPECT_EQ(post_json("/execute", command_body("docker stdout next")).body, ran_body("next"));
    EXPECT_LT(Clock::now() - asked, 3s) << "the command waited for the reader";
    ::close(reader);
  }
}

// ---- bounds ---------------------------------------------------------------

// Kept bodies are bounded together, but never below what the queue admits:
// with one command of a 1 MiB body running, 64 more bodies of 1 MiB each are
// all held while they wait, and the next request is the queue's to refuse.
TEST(Bounds, SixtyFourWaitingBodiesOfTheLargestSizeAreHeldBesideTheRunningOne) {
  Service service;
  const std::string padded = R"({"textoComando":"docker sleep 30","padding":")" +
                             std::string(kMiB - 64, 'p') + "\"}";
  Connection running;
  running.send(request_text("POST", "/execute", padded, kJson));
  wait_for_fake_calls(1);
  const std::string head = "POST /execute HTTP/1.1\r\nHost: 127.0.0.1:5001\r\nContent-Length: " +
                           std::to_string(kMiB) + "\r\n\r\n{";
  std::vector<Connection> waiting(64);
  for (Connection& connection : waiting) {
    connection.send(head);
    EXPECT_FALSE(connection.readable_within(20ms));
  }
  Connection refused;
  refused.send(head);
  const HttpReply reply = refused.read_reply(2000ms);
  EXPECT_TRUE(is_detail_reply(reply, 503));
  EXPECT_EQ(reply.header("Retry-After"), "1");
  EXPECT_NE(reply.body.find("too many commands are waiting"), std::string::npos) << reply.body;

  // A waiting body given back makes room for another.
  waiting.pop_back();
  EXPECT_TRUE(wait_until(
      [&] {
        Connection again;
        again.send(head);
        return !again.readable_within(100ms);
      },
      3s));
  EXPECT_EQ(fake_calls().size(), 1U);
}

TEST(Bounds, OutputPastSixtyFourMebibytesEndsTheGroupAndIsRefused) {
  Service service;
  const long before = settled_resident_mib(service);
  clear_fake_log();
  const auto asked = Clock::now();
  Connection client;
  // 33 MiB on each stream: only together are they past the limit. The
  // command then stays 30 s unless it is killed.
  client.send(execute_request("docker two-floods 33 30"));
  const HttpReply reply = final_reply(client, 30s);
  EXPECT_TRUE(is_error_record(reply, 500));
  EXPECT_NE(reply.body.find("64 MiB"), std::string::npos) << reply.body;
  EXPECT_LT(Clock::now() - asked, 20s) << "the reply waited for the command to end";

  const std::vector<FakeCall> calls = fake_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].end, 0) << "the command was not ended";
  EXPECT_TRUE(wait_until([&] { return live_group_members(calls[0].pgid).empty(); }, 3s));
  EXPECT_EQ(post_json("/execute", command_body("docker stdout alive")).body, ran_body("alive"));
  const long peak = peak_resident_mib(service.pid());
  RecordProperty("peak_resident_mib", static_cast<int>(peak));
  RecordProperty("resident_mib_before", static_cast<int>(before));
  EXPECT_LT(peak - before, kLargeOutputGrowthMiB)
      << "peak resident memory " << peak << " MiB, " << before << " MiB before";
}

TEST(Bounds, OutputOfExactlySixtyFourMebibytesIsSentWhole) {
  Service service;
  const long before = settled_resident_mib(service);
  Connection client;
  client.send(execute_request("docker two-floods 32"));
  const HttpReply reply = final_reply(client, 30s);
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
  const boost::json::object body = json_object(reply);
  const auto& out = body.at("stdout").as_string();
  const auto& err = body.at("stderr").as_string();
  EXPECT_EQ(out.size(), 32 * kMiB);
  EXPECT_EQ(err.size(), 32 * kMiB);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](char c) { return c == 'o'; }));
  EXPECT_TRUE(std::all_of(err.begin(), err.end(), [](char c) { return c == 'e'; }));
  EXPECT_EQ(body.at("type"), "warning");
  const long peak = peak_resident_mib(service.pid());
  RecordProperty("peak_resident_mib", static_cast<int>(peak));
  RecordProperty("resident_mib_before", static_cast<int>(before));
  EXPECT_LT(peak - before, kLargeOutputGrowthMiB)
      << "peak resident memory " << peak << " MiB, " << before << " MiB before";
}

TEST(Bounds, SlowSenderIsDroppedAfterTenSecondsWhileAnIdleConnectionStays) {
  Service service;
  struct Slow {
    const char* what;
    std::string start;
    std::string drip;  // sent every tick; never completes the request
    Connection connection{};
    std::optional<double> closed_after{};
  };
  Slow slow[] = {
      {"header arriving slowly", "POST /execute HTTP/1.1\r\nHost: 127.0.0.1:5001\r\nX-Slow: ", "x"},
      {"body arriving slowly",
       "POST /execute HTTP/1.1\r\nHost: 127.0.0.1:5001\r\nContent-Type: application/json\r\n"
       "Content-Length: 1000\r\n\r\n{\"textoComando\":\"docker stdout slow\"",
       " "},
      // Its first byte starts a request's time, even an empty line.
      {"an empty line, then nothing", "\r\n", ""},
  };
  Connection idle;
  const auto started = Clock::now();
  for (Slow& s : slow) s.connection.send(s.start);
  while (seconds_since(started) < 16) {
    bool all_closed = true;
    for (Slow& s : slow) {
      if (s.closed_after) continue;
      if (s.connection.closed_by_peer(0ms)) {
        s.closed_after = seconds_since(started);
      } else {
        s.connection.send(s.drip);
        all_closed = false;
      }
    }
    if (all_closed) break;
    std::this_thread::sleep_for(250ms);
  }
  for (const Slow& s : slow) {
    SCOPED_TRACE(s.what);
    ASSERT_TRUE(s.closed_after) << "still open after 16 s";
    EXPECT_GE(*s.closed_after, 9.0);
    EXPECT_LE(*s.closed_after, 13.0);
  }
  EXPECT_FALSE(idle.closed_by_peer(0ms)) << "an idle connection was closed with the slow ones";
  EXPECT_TRUE(is_detail_reply(idle.request("GET", "/nope"), 404));
  EXPECT_TRUE(fake_calls().empty());
  EXPECT_TRUE(service.stdout_lines().empty());
}

TEST(Bounds, IdleConnectionIsClosedAfterAboutAMinute) {
  Service service;
  Connection silent;  // never sends a byte
  Connection after_reply;
  ASSERT_EQ(after_reply.request("GET", "/nope").status, 404);
  Connection refreshed;
  ASSERT_EQ(refreshed.request("GET", "/nope").status, 404);
  const auto started = Clock::now();

  std::this_thread::sleep_for(20s);
  ASSERT_EQ(refreshed.request("GET", "/nope").status, 404) << "its idle time starts anew";
  std::optional<double> silent_closed, after_reply_closed;
  while (seconds_since(started) < 66 && !(silent_closed && after_reply_closed)) {
    if (!silent_closed && silent.closed_by_peer(0ms)) silent_closed = seconds_since(started);
    if (!after_reply_closed && after_reply.closed_by_peer(0ms)) {
      after_reply_closed = seconds_since(started);
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(silent_closed) << "a connection that never sent anything stays open";
  ASSERT_TRUE(after_reply_closed) << "a keep-alive connection stays open";
  EXPECT_GE(*silent_closed, 55.0);
  EXPECT_GE(*after_reply_closed, 55.0);
  EXPECT_FALSE(refreshed.closed_by_peer(0ms));
  EXPECT_EQ(refreshed.request("GET", "/nope").status, 404);
}

TEST(Bounds, ThousandIdleAndSlowConnectionsDoNotDelayANewRequest) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 1200) GTEST_SKIP() << "the test may open only " << own.rlim_max << " files";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);

  // No one user may hold more than kConnectionsPerUser (256): the thousand
  // come from the service's own user and three allowed ones.
  const std::vector<uid_t> users = {0, 65531, 65532, 65533};
  Service::Options options;
  for (std::size_t u = 1; u < users.size(); ++u) {
    options.args.insert(options.args.end(), {"--allow-user", std::to_string(users[u])});
  }
  Service service(options);
  const std::size_t fds_before = settled_fd_count(service.pid());
  std::vector<Connection> held;
  held.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    {
      support::SocketOwner owner(users[static_cast<std::size_t>(i) % users.size()]);
      held.emplace_back();
    }
    if (i % 2 == 1) held.back().send("POST /execute HTTP/1.1\r\nHost: 127.0.0.1:5001\r\n");
  }
  ASSERT_TRUE(wait_until([&] { return open_fd_count(service.pid()) >= fds_before + 1000; }, 5s))
      << "the service did not take all connections: " << open_fd_count(service.pid()) << " open, "
      << fds_before << " before";

  std::vector<double> took_ms;
  for (int i = 0; i < 30; ++i) {
    const auto asked = Clock::now();
    const HttpReply reply =
        i % 2 == 0 ? http("GET", "/nope") : post_json("/execute", command_body("ls"));
    took_ms.push_back(seconds_since(asked) * 1000);
    EXPECT_EQ(reply.status, i % 2 == 0 ? 404 : 403);
  }
  std::sort(took_ms.begin(), took_ms.end());
  RecordProperty("median_ms", std::to_string(took_ms[took_ms.size() / 2]));
  RecordProperty("max_ms", std::to_string(took_ms.back()));
  EXPECT_LT(took_ms.back(), 200.0) << "median " << took_ms[took_ms.size() / 2] << " ms";
  const auto asked = Clock::now();
  EXPECT_EQ(post_json("/execute", command_body("docker stdout x")).body, ran_body("x"));
  EXPECT_LT(Clock::now() - asked, 3s);
}

TEST(Bounds, SoftDescriptorLimitIsRaisedToTheHardOne) {
  Service::Options options;
  options.descriptor_limit = rlimit{64, 4096};
  Service service(options);
  EXPECT_EQ(descriptor_limits(service.pid()),
            std::make_pair(std::string("4096"), std::string("4096")));
}

// True when a fresh connection gets its request answered.
bool new_connection_is_served() {
  try {
    Connection fresh;
    return fresh.request("GET", "/nope").status == 404;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(Bounds, PastTheConnectionCapANewConnectionIsClosedAtOnce) {
  constexpr rlim_t kFiles = 128;
  Service::Options options;
  options.descriptor_limit = rlimit{kFiles, kFiles};
  Service service(options);

  std::deque<Connection> held;
  for (rlim_t i = 0; i < kFiles + 32; ++i) held.emplace_back();
  settled_fd_count(service.pid());  // it has taken, or turned away, every one
  std::vector<bool> closed;
  for (Connection& c : held) closed.push_back(c.closed_by_peer(0ms));
  const auto admitted =
      static_cast<std::size_t>(std::find(closed.begin(), closed.end(), true) - closed.begin());
  EXPECT_GE(admitted, kFiles / 2) << "the cap is far below the descriptor limit";
  EXPECT_LT(admitted, kFiles) << "no connection was turned away";
  EXPECT_TRUE(std::all_of(closed.begin() + static_cast<std::ptrdiff_t>(admitted), closed.end(),
                          [](bool b) { return b; }))
      << "past the cap, some connections were left hanging";

  const auto asked = Clock::now();
  Connection late;
  EXPECT_TRUE(late.closed_by_peer(1s));
  EXPECT_LT(Clock::now() - asked, 1s);
  ASSERT_GT(admitted, 0u);
  EXPECT_EQ(held[admitted - 1].request("GET", "/nope").status, 404);
  EXPECT_EQ(held[0].request("GET", "/nope").status, 404);

  // A place freed is a place for a new connection.
  held.pop_front();
  EXPECT_TRUE(wait_until(new_connection_is_served, 3s));
}

// Opens connections until `count` have been answered once each, in order,
// and are kept alive: each is then idle, the first the longest.
std::deque<Connection> kept_alive_connections(std::size_t count) {
  std::deque<Connection> held;
  for (std::size_t i = 0; i < count; ++i) {
    held.emplace_back();
    if (held.back().request("GET", "/nope").status != 404) throw std::runtime_error("not served");
  }
  return held;
}

// A request begun and not finished: the connection is busy, not idle.
void begin_request(Connection& connection) { connection.send("GET /nope HTTP/1.1\r\n"); }

// One user's programs hold at most 256 connections. At the cap a new one
// closes that user's longest-idle keep-alive connection; only when every one
// of them has a request in progress is the new one closed at once. Another
// user is served throughout.
TEST(Bounds, AtItsShareOfConnectionsAUsersLongestIdleConnectionMakesRoom) {
  constexpr uid_t kOther = 65533;
  Service::Options options;
  options.args = {"--allow-user", std::to_string(kOther)};
  Service service(options);
  std::deque<Connection> held = kept_alive_connections(256);
  // The first is used again: the second is now the longest idle.
  ASSERT_EQ(held[0].request("GET", "/nope").status, 404);

  std::optional<Connection> newcomer(std::in_place);
  EXPECT_EQ(newcomer->request("GET", "/nope").status, 404);
  EXPECT_TRUE(held[1].closed_by_peer(1s)) << "the longest idle is still open";
  for (const std::size_t i : {0u, 2u, 255u}) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(held[i].closed_by_peer(0ms));
    EXPECT_EQ(held[i].request("GET", "/nope").status, 404);
  }

  // None idle: every one of the 256 open has a request in progress.
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (i != 1) begin_request(held[i]);
  }
  begin_request(*newcomer);
  std::this_thread::sleep_for(100ms);
  {
    Connection past;
    EXPECT_TRUE(past.closed_by_peer(1s));
  }
  std::optional<Connection> theirs;
  {
    support::SocketOwner other(kOther);
    theirs.emplace();
  }
  EXPECT_EQ(theirs->request("GET", "/nope").status, 404);
  // Each request in progress is still answered.
  const std::string rest = "Host: 127.0.0.1:5001\r\n\r\n";
  newcomer->send(rest);
  EXPECT_EQ(newcomer->read_reply().status, 404);
  held.back().send(rest);
  EXPECT_EQ(held.back().read_reply().status, 404);
  // Answered and idle, the newest idle is the only one to make room now.
  EXPECT_TRUE(wait_until(new_connection_is_served, 3s));
  EXPECT_TRUE(newcomer->closed_by_peer(1s));
  EXPECT_FALSE(held.back().closed_by_peer(0ms));
}

// The overall cap works the same way, across users: a new connection closes
// the longest-idle keep-alive one, and only when none is idle is it closed.
TEST(Bounds, AtTheConnectionCapTheLongestIdleKeepAliveConnectionMakesRoom) {
  constexpr rlim_t kFiles = 128;
  Service::Options options;
  options.descriptor_limit = rlimit{kFiles, kFiles};
  Service service(options);

  std::deque<Connection> held;
  for (rlim_t i = 0; i < kFiles + 32; ++i) {
    SCOPED_TRACE(i);
    held.emplace_back();
    ASSERT_NO_THROW(EXPECT_EQ(held.back().request("GET", "/nope").status, 404));
  }
  std::vector<bool> closed;
  for (Connection& c : held) closed.push_back(c.closed_by_peer(0ms));
  const auto made_room =
      static_cast<std::size_t>(std::find(closed.begin(), closed.end(), false) - closed.begin());
  EXPECT_GT(made_room, 32u) << "the cap is not below the descriptor limit";
  EXPECT_LE(made_room, kFiles / 2 + 32) << "the cap is far below the descriptor limit";
  EXPECT_TRUE(std::none_of(closed.begin() + static_cast<std::ptrdiff_t>(made_room), closed.end(),
                           [](bool b) { return b; }))
      << "a connection other than the longest idle was closed";

  for (std::size_t i = made_room; i < held.size(); ++i) begin_request(held[i]);
  std::this_thread::sleep_for(100ms);
  const auto asked = Clock::now();
  Connection late;
  EXPECT_TRUE(late.closed_by_peer(1s));
  EXPECT_LT(Clock::now() - asked, 1s);
  held[made_room].send("Host: 127.0.0.1:5001\r\n\r\n");
  EXPECT_EQ(held[made_room].read_reply().status, 404);
  EXPECT_TRUE(wait_until(new_connection_is_served, 3s));
}

// A reply sent before the request was read whole reaches a client that sends
// all of it before it reads: what it goes on sending is read and dropped
// (for 2 s and 16 MiB at most), so the close does not reset the connection
// under the reply.
TEST(BadInput, AnEarlyReplyReachesAClientThatSendsEverythingBeforeReading) {
  Service service(with_origin());
  const std::string body(4 * kMiB, 'b');
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string one_chunk = "400000\r\n" + body + "\r\n0\r\n\r\n";
  const std::string host = "Host: 127.0.0.1:5001\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"413 on the declared length", "POST /execute HTTP/1.1\r\n" + host + length + "\r\n" + body,
       413},
      {"413 on a chunked body", "POST /execute HTTP/1.1\r\n" + host + chunked + "\r\n" + one_chunk,
       413},
      {"431 on the header",
       "POST /execute HTTP/1.1\r\n" + host + "X-Big: " + std::string(64 * 1024, 'h') + "\r\n" +
           length + "\r\n" + body,
       431},
      {"400 on the framing",
       "POST /execute HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n" + body, 400},
      {"501 on the coding",
       "POST /execute HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n" +
           one_chunk,
       501},
      // Refused on the header, then the body dropped until it passes its limit.
      {"404 on the header", "POST /nope HTTP/1.1\r\n" + host + chunked + "\r\n" + one_chunk, 404},
      {"403 on the origin",
       "POST /execute HTTP/1.1\r\n" + host + "Origin: http://evil.test\r\n" + chunked + "\r\n" +
           one_chunk,
       403},
      {"421 on the host",
       "POST /execute HTTP/1.1\r\nHost: attacker.example\r\n" + chunked + "\r\n" + one_chunk,
       421},
      {"421 on the host, closing",
       "POST /execute HTTP/1.1\r\nHost: attacker.example\r\nConnection: close\r\n" + chunked +
           "\r\n" + one_chunk,
       421},
      {"400 on empty lines", repeated("\r\n", 9) + body, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection client;
    EXPECT_TRUE(client.send(c.bytes)) << "reset while sending";
    try {
      EXPECT_TRUE(is_detail_reply(client.read_reply(5s), c.status));
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no reply: " << e.what();
    }
    EXPECT_TRUE(client.closed_by_peer(3s));
  }
  EXPECT_TRUE(fake_calls().empty());
  EXPECT_TRUE(service.stdout_lines().empty());
}

// What is dropped after an early reply is bounded in time and in amount.
TEST(BadInput, AClientThatGoesOnSendingAfterAnEarlyReplyIsDroppedWithinTheBounds) {
  Service service;
  struct Case {
    const char* what;
    std::chrono::milliseconds pause;  // between pieces of 64 KiB
    double seconds_at_least, seconds_at_most;
    std::size_t sent_at_least, sent_at_most;
  };
  const Case cases[] = {
      {"fast: ends at the amount", 0ms, 0, 3.5, 8 * kMiB, 28 * kMiB},
      {"slow: ends at the time", 100ms, 1.8, 3.5, 0, 4 * kMiB},
  };
  const std::string piece(64 * 1024, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection client;
    ASSERT_TRUE(client.send("POST /execute HTTP/1.1\r\nHost: 127.0.0.1:5001\r\nContent-Length: " +
                            std::to_string(64 * kMiB) + "\r\n\r\n"));
    const HttpReply reply = client.read_reply(5s);
    const auto answered = Clock::now();
    ASSERT_EQ(reply.status, 413);
    std::size_t sent = 0;
    while (seconds_since(answered) < 10 && client.send(piece)) {
      sent += piece.size();
      std::this_thread::sleep_for(c.pause);
    }
    const double took = seconds_since(answered);
    EXPECT_GE(took, c.seconds_at_least);
    EXPECT_LE(took, c.seconds_at_most);
    EXPECT_GE(sent, c.sent_at_least);
    EXPECT_LE(sent, c.sent_at_most);
  }
}

// ---- shutdown -------------------------------------------------------------

// Every stop signal is a graceful stop, also one the launcher left blocked
// (some supervisors and shells do) and SIGHUP (closing the terminal a
// foreground service runs in).
struct StopSignal {
  const char* name;
  int signal;
  std::vector<int> blocked_at_start;
};

void PrintTo(const StopSignal& stop, std::ostream* out) { *out << stop.name; }

class ShutdownOnSignal : public ::testing::TestWithParam<StopSignal> {};

TEST_P(ShutdownOnSignal, EndsTheRunningGroupFailsTheQueuedOneAndExitsZero) {
  Service::Options options;
  options.blocked_signals = GetParam().blocked_at_start;
  Service service(options);
  Connection running;
  running.send(execute_request("docker stay"));
  const FakeCall stay = wait_for_ready_stays(1).back();
  EXPECT_EQ(stay.blocked_signals, 0u) << "docker inherited a blocked signal";
  Connection queued;
  queued.send(execute_request("docker stdout queued"));
  ASSERT_TRUE(console_lines_reach(service, 2));

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(service.pid(), GetParam().signal), 0);
  EXPECT_TRUE(is_detail_reply(final_reply(queued, 3s), 503));
  const HttpReply ended = final_reply(running, 5s);
  EXPECT_EQ(ended.status, 200);
  EXPECT_EQ(json_object(ended).at("returncode"), 143) << ended.body;
  EXPECT_EQ(service.wait_exit(5000ms), 0);
  EXPECT_LT(Clock::now() - signalled, 3s);

  const SigtermNotes notes = sigterm_notes(stay);
  EXPECT_GT(notes.main, 0);
  EXPECT_GT(notes.helper, 0);
  EXPECT_TRUE(live_group_members(stay.pgid).empty());
  EXPECT_EQ(fake_calls().size(), 1u) << "the queued command was started";
}

INSTANTIATE_TEST_SUITE_P(
    , ShutdownOnSignal,
    ::testing::Values(StopSignal{"SIGTERM", SIGTERM, {}}, StopSignal{"SIGINT", SIGINT, {}},
                      StopSignal{"SIGHUP", SIGHUP, {}},
                      StopSignal{"SIGTERMLeftBlocked", SIGTERM, {SIGTERM, SIGHUP}},
                      StopSignal{"SIGHUPLeftBlocked", SIGHUP, {SIGTERM, SIGHUP}},
                      StopSignal{"SIGINTLeftBlocked", SIGINT, {SIGINT}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Started under nohup, the service has been asked to outlive its terminal.
TEST(Shutdown, AHangUpIgnoredAtStartStaysIgnored) {
  Service::Options options;
  options.ignored_signals = {SIGHUP};
  Service service(options);
  ASSERT_EQ(::kill(service.pid(), SIGHUP), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(process_running(service.pid()));
  EXPECT_EQ(post_json("/execute", command_body("docker stdout x")).body, ran_body("x"));
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  EXPECT_EQ(service.wait_exit(5000ms), 0);
}

TEST(Shutdown, CommandIgnoringSigtermIsKilledAndTheServiceStillExitsZero) {
  Service service;
  Connection running;
  running.send(execute_request("docker stay 600 ignore-term"));
  const FakeCall stay = wait_for_ready_stays(1).back();

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  ASSERT_TRUE(wait_until([&] { return sigterm_notes(stay).main > 0; }, 3s));
  EXPECT_TRUE(process_running(service.pid()));
  EXPECT_THROW(Connection(), std::runtime_error) << "still accepting while it stops";

  const HttpReply ended = final_reply(running, 10s);
  EXPECT_EQ(ended.status, 200);
  EXPECT_EQ(json_object(ended).at("returncode"), -9) << ended.body;
  EXPECT_EQ(service.wait_exit(10000ms), 0);
  EXPECT_GE(seconds_since(signalled), 4.5) << "killed before its grace period";
  EXPECT_LE(seconds_since(signalled), 9.0);
  EXPECT_TRUE(live_group_members(stay.pgid).empty());
}

// A reply already going out when the service is told to stop goes out whole,
// even to a reader that takes seconds; the service exits 0 after it.
TEST(Shutdown, ReplyBeingWrittenToASlowReaderArrivesWhole) {
  Service service;
  constexpr std::size_t kOutput = 60 * kMiB;
  constexpr double kBytesPerSecond = 20.0 * kMiB;
  Connection reader;
  reader.send(execute_request("docker flood 60"));
  const HttpReply head = reader.read_head(30s);
  ASSERT_EQ(head.status, 200);
  const std::size_t length = std::stoul(head.header("Content-Length"));
  ASSERT_GT(length, kOutput);

  std::size_t received = 0;
  bool signalled = false;
  Clock::time_point signalled_at;
  const auto started = Clock::now();
  while (received < length) {
    if (!signalled && received > 5 * kMiB) {
      ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
      signalled = true;
      signalled_at = Clock::now();
    }
    const std::string piece = reader.read_some(5s);
    if (piece.empty()) break;
    received += piece.size();
    const double ahead = static_cast<double>(received) / kBytesPerSecond - seconds_since(started);
    if (ahead > 0) std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
  }
  ASSERT_TRUE(signalled);
  EXPECT_EQ(received, length) << "the reply was cut short";
  EXPECT_GT(seconds_since(signalled_at), 1.0) << "the read was not slow enough to mean much";
  EXPECT_TRUE(reader.closed_by_peer(5s));
  EXPECT_EQ(service.wait_exit(5000ms), 0);
}

TEST(Shutdown, SecondSigintExitsAtOnce) {
  Service service;
  Connection running;
  running.send(execute_request("docker stay 600 ignore-term"));
  const FakeCall stay = wait_for_ready_stays(1).back();
  ASSERT_EQ(::kill(service.pid(), SIGINT), 0);
  ASSERT_TRUE(wait_until([&] { return sigterm_notes(stay).main > 0; }, 3s));

  const auto again = Clock::now();
  ASSERT_EQ(::kill(service.pid(), SIGINT), 0);
  EXPECT_EQ(service.wait_exit(3000ms), 0);
  EXPECT_LT(Clock::now() - again, 1500ms);
  EXPECT_TRUE(wait_until([&] { return live_group_members(stay.pgid).empty(); }, 1s))
      << "docker outlived the service";
}

// ---- its console -----------------------------------------------------------

// A console nobody reads (a terminal held with Ctrl-S, a pipe whose reader is
// busy) fills up: the service goes on answering, the lines wait for the
// reader, whole and in order, and a full console does not hold up a stop.
TEST(Console, AConsoleNobodyReadsNeverHoldsTheService) {
  int console[2];
  ASSERT_EQ(::pipe2(console, O_CLOEXEC), 0);
  Service::Options options;
  options.stdout_fd = console[1];
  Service service(options);
  ::close(console[1]);
  const std::string text = "docker ps " + std::string(4000, 'x');
  constexpr int kCommands = 40;  // 160 KB of lines, where the pipe holds 64 KiB
  Connection client;
  const auto send_all = [&] {
    for (int i = 0; i < kCommands; ++i) {
      client.send(execute_request(text));
      ASSERT_EQ(final_reply(client, 5s).status, 200) << "command " << i;
    }
  };
  send_all();
  EXPECT_EQ(http("GET", "/openapi.json").status, 200);

  std::string expected;
  for (int i = 0; i < kCommands; ++i) expected += "Comando recibido:  " + text + "\n";
  ::fcntl(console[0], F_SETFL, O_NONBLOCK);
  std::string lines;
  ASSERT_TRUE(wait_until(
      [&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(console[0], buffer, sizeof buffer)) > 0;) {
          lines.append(buffer, static_cast<std::size_t>(n));
        }
        return lines.size() >= expected.size();
      },
      5s));
  EXPECT_EQ(lines, expected);

  send_all();
  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  EXPECT_EQ(service.wait_exit(5000ms), 0);
  ::close(console[0]);
}

// ---- what the service keeps --------------------------------------------

TEST(Hygiene, DescriptorsAndChildrenAreBackWhereTheyStartedAfterThousandsOfRequests) {
  Service service(with_origin());
  const pid_t pid = service.pid();
  const Headers ndjson = {{"Content-Type", "application/json"}, {"Accept", "application/x-ndjson"}};

  struct Fast {  // needs no child; sent on one keep-alive connection
    std::string method, target, body;
    Headers headers;
    int status;
  };
  const std::vector<Fast> fast = {
      {"GET", "/nope", {}, {}, 404},
      {"GET", "/execute", {}, {}, 405},
      {"OPTIONS",
       "/execute",
       {},
       {{"Origin", kOrigin}, {"Access-Control-Request-Method", "POST"}},
       200},
      {"POST", "/execute", command_body("docker stdout x"), {{"Origin", "http://evil.test"}}, 403},
      {"POST", "/execute", "[", kJson, 500},
      {"POST", "/execute", "{\"textoComando\":\"\xff\"}", kJson, 500},
      {"POST", "/execute", "{}", kJson, 400},
      {"POST", "/execute", command_body("ls -la"), kJson, 403},
      {"POST", "/execute", command_body("docker stdout 'unclosed"), kJson, 500},
      {"POST", "/execute", R"({"textoComando":"docker a\u0000b"})", kJson, 500},
      {"POST", "/execute", R"({"textoComando":5})", kJson, 500},
      {"POST", "/docker-login", R"({"username":""})", kJson, 400},
      {"POST", "/docker-login", R"({"username":1,"password":"pw"})", kJson, 500},
      {"GET", "/openapi.json", {}, {}, 200},
  };
  struct Run {  // starts docker; each on a connection of its own
    std::string target, body;
    Headers headers;
    int returncode;
  };
  const std::vector<Run> runs = {
      {"/execute", command_body("docker stdout x"), kJson, 0},
      {"/execute", command_body("docker exit 3"), kJson, 3},
      {"/execute", command_body("docker signal KILL"), kJson, -9},
      {"/execute", command_body("docker leave-child"), kJson, 0},
      {"/docker-login", R"({"username":"alice","password":"pw"})", kJson, 0},
      {"/execute", command_body("docker both out err"), ndjson, 0},
  };
  std::size_t requests = 0;
  Connection keep_alive;
  auto send_fast = [&]() {
    for (const Fast& f : fast) {
      EXPECT_EQ(keep_alive.request(f.method, f.target, f.body, f.headers).status, f.status)
          << f.method << " " << f.target << " " << f.body;
      ++requests;
    }
    Connection malformed;  // answered, then closed
    malformed.send("GARBAGE\r\n\r\n");
    EXPECT_EQ(malformed.read_reply().status, 400);
    ++requests;
  };
  auto run = [&](const Run& r) {
    const HttpReply reply = http("POST", r.target, r.body, r.headers);
    EXPECT_EQ(reply.status, 200) << r.body;
    const std::string returncode = "\"returncode\":" + std::to_string(r.returncode) + "}";
    EXPECT_NE(reply.body.find(returncode), std::string::npos) << reply.body;
    ++requests;
  };
  std::size_t stays = 0;
  auto leave_a_running_command = [&](std::string_view text) {
    Connection gone;
    gone.send(execute_request(text));
    wait_for_ready_stays(++stays);
    ++requests;
  };

  // Every kind once, so whatever is made on first use counts in the baseline.
  send_fast();
  for (const Run& r : runs) run(r);
  const std::size_t fds_before = settled_fd_count(pid);
  const std::size_t children_before = child_count(pid);

  // Requests that never finish arriving are dropped after 10 s meanwhile.
  std::vector<Connection> slow(10);
  for (std::size_t i = 0; i < slow.size(); ++i) {
    slow[i].send(i % 2 ? "POST /execute HTTP/1.1\r\nHost: localhost\r\n"
                       : "POST /execute HTTP/1.1\r\nHost: localhost\r\nContent-Length: 50\r\n\r\n{");
    ++requests;
  }
  // A command deaf to SIGTERM whose client left: killed after 5 s meanwhile.
  leave_a_running_command("docker stay 600 ignore-term");
  for (int round = 0; round < 200; ++round) {
    send_fast();
    run(runs[static_cast<std::size_t>(round) % runs.size()]);
    if (round % 15 == 0) leave_a_running_command("docker stay");
    if (round % 100 == 0) {
      EXPECT_TRUE(
          is_error_record(post_json("/execute", command_body("docker two-floods 33 5")), 500));
      ++requests;
    }
  }
  RecordProperty("requests", static_cast<int>(requests));

  const bool settled = wait_until(
      [&] { return open_fd_count(pid) == fds_before && child_count(pid) == children_before; }, 20s);
  EXPECT_TRUE(settled) << requests << " requests";
  EXPECT_EQ(open_fd_count(pid), fds_before) << ::testing::PrintToString(open_fd_targets(pid));
  EXPECT_EQ(child_count(pid), children_before);
  for (Connection& c : slow) EXPECT_TRUE(c.closed_by_peer(0ms)) << "a slow request was kept";
  EXPECT_EQ(post_json("/execute", command_body("docker stdout alive")).body, ran_body("alive"));
}

// ---- many clients at once --------------------------------------------------

// A command whose output pours out faster than the service decodes it holds
// the one thread only a bounded while at a time: another client is answered
// while the output is collected, not once it has all been read.
TEST(Fairness, AnotherClientIsAnsweredWhileALargeOutputIsCollected) {
  const fs::path dir = fs::temp_directory_path() / ("nimbrel-pour-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::create_symlink(NIMBREL_FAKE_POUR_BINARY, dir / "docker");
  Service::Options options;
  options.path = dir.string() + ":/usr/bin:/bin";
  Service service(options);
  // The service and its child on one processor, where the child, started,
  // runs first and fills its pipe before the service looks: the service then
  // finds output at every read, as it does wherever a fast writer shares its
  // processor.
  cpu_set_t one;
  CPU_ZERO(&one);
  const unsigned cpu = (static_cast<unsigned>(::sched_getcpu()) + 1) % std::thread::hardware_concurrency();
  CPU_SET(cpu, &one);
  ASSERT_EQ(::sched_setaffinity(service.pid(), sizeof one, &one), 0);
  Connection prober;
  ASSERT_EQ(prober.request("GET", "/no-such-path").status, 404);
  Connection command;
  command.send(execute_request("docker 64"));
  std::vector<double> waits_ms;
  const auto began = Clock::now();
  // Until the reply's first bytes arrive, which is once all is collected.
  while (!command.readable_within(milliseconds(0))) {
    const auto sent = Clock::now();
    ASSERT_EQ(prober.request("GET", "/no-such-path").status, 404);
    waits_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  const double collection_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  const HttpReply reply = final_reply(command, 60s);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(json_object(reply).at("stdout").as_string().size(), 64 * kMiB);

  const double worst = *std::max_element(waits_ms.begin(), waits_ms.end());
  RecordProperty("probes", static_cast<int>(waits_ms.size()));
  RecordProperty("worst_probe_us", static_cast<int>(worst * 1000));
  RecordProperty("collection_ms", static_cast<int>(collection_ms));
  // A service that reads on while the pipe holds something answers the first
  // probe only once the collection is over: one probe, waiting all of it.
  EXPECT_GE(waits_ms.size(), 5u) << "the collection took " << collection_ms << " ms";
  EXPECT_LT(worst, collection_ms / 4) << "of " << waits_ms.size() << " probes";
  EXPECT_LT(worst, 100) << "of " << waits_ms.size() << " probes";
  fs::remove_all(dir);
}

TEST(Load, FiftyClientsEachGetTheirOwnRepliesAndRunsNeverOverlap) {
  Service service(with_origin());
  constexpr int kClients = 50;
  constexpr auto kFor = 20s;

  struct Tally {
    std::vector<std::string> run_markers, login_markers;
    std::size_t console_lines = 0;  // requests to /execute whose body is an object
    std::size_t requests = 0;
    std::vector<std::string> faults;
  };
  std::vector<Tally> tallies(kClients);
  const auto until = Clock::now() + kFor;

  auto client = [&](int id) {
    Tally& tally = tallies[static_cast<std::size_t>(id)];
    std::optional<Connection> kept;  // even clients keep one connection alive
    auto send = [&](std::string_view method, std::string_view target, std::string_view body,
                    const Headers& headers) {
      if (id % 2 == 1) return http(method, target, body, headers);
      if (!kept) kept.emplace();
      return kept->request(method, target, body, headers);
    };
    for (int i = 0; Clock::now() < until; ++i) {
      const std::string marker = "m" + std::to_string(id) + "-" + std::to_string(i);
      std::string fault;
      try {
        switch ((id + i) % 7) {
          case 0:
          case 3: {
            const HttpReply reply =
                send("POST", "/execute", command_body("docker stdout " + marker), kJson);
            if (reply.body != ran_body(marker)) fault = "run " + marker + " got " + reply.body;
            tally.run_markers.push_back(marker);
            ++tally.console_lines;
            break;
          }
          case 1: {
            const HttpReply reply =
                send("POST", "/docker-login", R"({"username":")" + marker + R"(","password":"pw"})",
                     kJson);
            if (reply.status != 200 || reply.body.find("\"returncode\":0}") == std::string::npos) {
              fault = "login " + marker + " got " + reply.body;
            }
            tally.login_markers.push_back(marker);
            break;
          }
          case 2: {
            const HttpReply reply = send("POST", "/execute", command_body("ls " + marker), kJson);
            if (reply.status != 403 || reply.body != kDockerOnly)
              fault = "refusal got " + reply.body;
            ++tally.console_lines;
            break;
          }
          case 4: {
            const HttpReply reply = send("POST", "/execute", "[\"" + marker, kJson);
            if (!is_detail_reply(reply, 500)) fault = "bad body got " + reply.body;
            break;
          }
          case 5: {
            const HttpReply reply = send("OPTIONS", "/execute", {},
                                         {{"Origin", kOrigin},
                                          {"Access-Control-Request-Method", "POST"},
                                          {"Access-Control-Request-Headers", "x-" + marker}});
            if (reply.status != 200 ||
                reply.header("Access-Control-Allow-Headers") != "x-" + marker) {
              fault =
                  "preflight " + marker + " got " + reply.header("Access-Control-Allow-Headers");
            }
            break;
          }
          case 6: {
            const HttpReply reply = send("POST", "/execute", R"({"textoComando":""})", kJson);
            if (reply.status != 400 || reply.body != kNoCommand)
              fault = "missing got " + reply.body;
            ++tally.console_lines;
            break;
          }
        }
      } catch (const std::exception& e) {
        fault = marker + ": " + e.what();
        kept.reset();
      }
      ++tally.requests;
      if (!fault.empty()) tally.faults.push_back(std::move(fault));
    }
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < kClients; ++id) threads.emplace_back(client, id);
  for (std::thread& t : threads) t.join();

  std::vector<std::string> faults;
  std::multiset<std::string> runs_sent, logins_sent;
  std::size_t console_lines = 0, requests = 0;
  for (const Tally& t : tallies) {
    faults.insert(faults.end(), t.faults.begin(), t.faults.end());
    runs_sent.insert(t.run_markers.begin(), t.run_markers.end());
    logins_sent.insert(t.login_markers.begin(), t.login_markers.end());
    console_lines += t.console_lines;
    requests += t.requests;
  }
  RecordProperty("requests", static_cast<int>(requests));
  RecordProperty("docker_runs", static_cast<int>(runs_sent.size() + logins_sent.size()));
  const std::size_t wrong = faults.size();
  faults.resize(std::min<std::size_t>(wrong, 10));
  EXPECT_EQ(wrong, 0u) << "wrong or lost replies, the first: " << ::testing::PrintToString(faults);
  EXPECT_GE(runs_sent.size(), static_cast<std::size_t>(kClients)) << "too few runs to mean much";

  // Each run and login started docker exactly once, with its own marker.
  std::vector<FakeCall> calls = fake_calls();
  std::multiset<std::string> runs_made, logins_made;
  for (const FakeCall& call : calls) {
    if (call.args.size() == 2 && call.args[0] == "stdout") runs_made.insert(call.args[1]);
    if (call.args.size() == 4 && call.args[0] == "login") logins_made.insert(call.args[2]);
  }
  EXPECT_EQ(calls.size(), runs_made.size() + logins_made.size())
      << "docker started with odd arguments";
  EXPECT_TRUE(runs_made == runs_sent)
      << runs_made.size() << " runs made, " << runs_sent.size() << " sent";
  EXPECT_TRUE(logins_made == logins_sent)
      << logins_made.size() << " logins made, " << logins_sent.size() << " sent";
  // One at a time: each docker started after the one before had ended.
  std::size_t overlaps = 0;
  for (std::size_t i = 1; i < calls.size(); ++i) {
    if (calls[i - 1].end == 0 || calls[i].start < calls[i - 1].end) ++overlaps;
  }
  EXPECT_EQ(overlaps, 0u) << "of " << calls.size() << " docker runs";
  EXPECT_EQ(service.stdout_lines().size(), console_lines) << "console lines lost or extra";
}

// ---- hostile and odd requests ---------------------------------------------

// A request exactly as given, with Host and (for a body) Content-Length.
std::string raw_request(std::string_view start_line, std::string_view fields,
                        std::string_view body) {
  std::string text(start_line);
  text += "\r\nHost: 127.0.0.1:5001\r\n";
  text += fields;
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

// `body` as chunks of at most 7 bytes, each chunk line with `extensions`.
std::string chunked_in_pieces(std::string_view body, std::string_view extensions) {
  std::string text;
  for (std::size_t at = 0; at < body.size(); at += 7) {
    const std::string_view piece = body.substr(at, 7);
    std::ostringstream line;
    line << std::hex << piece.size() << extensions << "\r\n" << piece << "\r\n";
    text += line.str();
  }
  return text;
}

std::string post_execute(std::string_view body) {
  return request_text("POST", "/execute", body, kJson);
}

// A body of exactly `size` bytes whose command runs echo-args with words of
// 1000 bytes (each well under the kernel's bound on one argument).
std::pair<std::string, Args> command_filling(std::size_t size) {
  const std::string head = R"({"textoComando":"docker echo-args)";
  const std::string tail = R"("})";
  Args args = {"echo-args"};
  std::string body = head;
  while (body.size() + tail.size() < size) {
    const std::size_t room = size - body.size() - tail.size() - 1;  // one for the space
    args.emplace_back(std::min<std::size_t>(room, 1000), 'w');
    body += ' ' + args.back();
  }
  body += tail;
  return {body, args};
}

enum class Shape { kDetail, kErrorRecord, kLoginFailure, kExact };

// A final reply a bad input must get.
struct Answer {
  int status;
  Shape shape;
  std::string body = {};  // for kExact
};

Answer detail(int status) { return {status, Shape::kDetail}; }
Answer exactly(int status, std::string body) { return {status, Shape::kExact, std::move(body)}; }

::testing::AssertionResult answers(const HttpReply& reply, const Answer& wanted) {
  switch (wanted.shape) {
    case Shape::kDetail:
      return is_detail_reply(reply, wanted.status);
    case Shape::kErrorRecord:
      return is_error_record(reply, wanted.status);
    case Shape::kLoginFailure: {
      boost::json::object body;
      try {
        body = json_object(reply);
      } catch (const std::exception&) {
      }
      if (reply.status == wanted.status && body.size() == 3 && body["success"] == false &&
          body["type"] == "error" && body["message"].is_string()) {
        return ::testing::AssertionSuccess();
      }
      break;
    }
    case Shape::kExact:
      if (reply.status == wanted.status && reply.body == wanted.body) {
        return ::testing::AssertionSuccess();
      }
      break;
  }
  return ::testing::AssertionFailure()
         << "status " << reply.status << ", body [" << reply.body.substr(0, 300) << "]; wanted "
         << wanted.status << " " << wanted.body;
}

struct BadInput {
  std::string what;
  std::string bytes;
  std::vector<Answer> answers;  // the final replies, in order
  bool closed_after;            // the service then closes the connection
  std::vector<Args> runs = {};  // the docker calls made, in order
  bool half_close = false;      // the client ends its sending side after the bytes
};

// Each case on a fresh connection: exactly the answers, then either the close
// or a connection still in step (its next request is answered as such), only
// the docker calls it asks for, and the service serving the next client.
void check_bad_inputs(const Service& service, const std::vector<BadInput>& cases) {
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.what);
    clear_fake_log();
    Connection client;
    client.send(c.bytes);
    if (c.half_close) client.half_close();
    for (const Answer& wanted : c.answers) {
      HttpReply reply;
      ASSERT_NO_THROW(reply = final_reply(client, 15s));
      EXPECT_TRUE(answers(reply, wanted));
    }
    std::vector<Args> runs = c.runs;
    if (c.closed_after) {
      EXPECT_TRUE(client.closed_by_peer(3s)) << "the connection stays open, or more came";
    } else {
      EXPECT_EQ(
          client.request("POST", "/execute", command_body("docker stdout in-step"), kJson).body,
          ran_body("in-step"))
          << "the connection is out of step";
      runs.push_back({"stdout", "in-step"});
    }
    std::vector<Args> made;
    for (const FakeCall& call : fake_calls()) made.push_back(call.args);
    EXPECT_EQ(made.size(), runs.size());
    EXPECT_TRUE(made == runs) << "docker calls differ from those expected";
    EXPECT_EQ(post_json("/execute", command_body("docker stdout alive")).body, ran_body("alive"));
  }
  EXPECT_TRUE(process_running(service.pid()));
}

// The bad inputs by group, one test each so that a failure names its group.
// Every case gets exactly its answers and leaves the service serving
// (check_bad_inputs).

const Answer k400 = detail(400);

// 240 header fields of about 100 bytes: over 8 KiB, each field small.
std::string many_small_fields() {
  std::string fields;
  for (int i = 0; i < 240; ++i) {
    fields += "X-Fill-" + std::to_string(i) + ": " + std::string(90, 'v') + "\r\n";
  }
  return fields;
}

TEST(BadInput, SizesAtAndPastTheirBounds) {
  Service service(with_origin());
  const std::string many_fields = many_small_fields();
  const auto [mebibyte_body, mebibyte_args] = command_filling(kMiB);
  Args hundred_thousand = {"echo-args"};
  std::string hundred_thousand_text = "docker echo-args";
  for (int i = 0; i < 100000; ++i) {
    hundred_thousand.emplace_back("ab");
    hundred_thousand_text += " ab";
  }
  check_bad_inputs(service, {
      // Sizes.
      {"header fields over 8 KiB in many small ones",
       raw_request("GET /nope HTTP/1.1", many_fields, {}),
       {detail(431)},
       true},
      {"request line over 8 KiB",
       raw_request("GET /" + std::string(9000, 'a') + " HTTP/1.1", {}, {}),
       {detail(431)},
       true},
      {"Content-Length past any integer",
       raw_request("POST /execute HTTP/1.1", "Content-Length: 18446744073709551616\r\n", {}),
       {k400},
       true},
      {"command text filling the 1 MiB body",
       post_execute(mebibyte_body),
       {exactly(200, kNoOutputBody)},
       false,
       {mebibyte_args}},
      {"one word past the kernel's 128 KiB bound on an argument",
       execute_request("docker echo-args " + std::string(200 * 1024, 'w')),
       {{500, Shape::kErrorRecord}},
       false},
      {"a command of 100,000 words",
       execute_request(hundred_thousand_text),
       {exactly(200, kNoOutputBody)},
       false,
       {hundred_thousand}},
  });
}

TEST(BadInput, MalformedRequestLines) {
  Service service(with_origin());
  check_bad_inputs(service, {
      // Request lines.
      {"no HTTP version", "GET /execute\r\n\r\n", {k400}, true},
      {"HTTP/2.0 in an HTTP/1 request line",
       raw_request("GET /nope HTTP/2.0", {}, {}),
       {k400},
       true},
      {"version in lower case", raw_request("GET /nope http/1.1", {}, {}), {k400}, true},
      {"space inside the target", raw_request("GET /exe cute HTTP/1.1", {}, {}), {k400}, true},
      {"two spaces after the method", raw_request("GET  /nope HTTP/1.1", {}, {}), {k400}, true},
      {"control byte in the target", raw_request("GET /a\x01z HTTP/1.1", {}, {}), {k400}, true},
      {"text after the version", raw_request("GET /nope HTTP/1.1 x", {}, {}), {k400}, true},
  });
}

TEST(BadInput, BareLineEnds) {
  Service service(with_origin());
  check_bad_inputs(service, {
      // Line ends.
      {"bare LF line ends",
       "POST /execute HTTP/1.1\nHost: x\nContent-Length: 2\n\n{}",
       {k400},
       true},
      {"bare LF only at the end of the header",
       "POST /execute HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\n{}",
       {k400},
       true},
      {"bare CR", "GET /nope HTTP/1.1\rHost: x\r\n\r\n", {k400}, true},
  });
}

TEST(BadInput, BothLengthsGivenNeverSmuggleARequest) {
  Service service(with_origin());
  const std::string smuggled = execute_request("docker stdout smuggled");
  const std::string chunked_end = "0\r\n\r\n";
  check_bad_inputs(service, {
      // Smuggling: both lengths given, a request hidden behind the shorter one.
      {"Content-Length and chunked, a request after the last chunk",
       raw_request("POST /execute HTTP/1.1",
                   "Content-Length: " + std::to_string(chunked_end.size()) +
                       "\r\nTransfer-Encoding: chunked\r\n",
                   {}) +
           chunked_end + smuggled,
       {k400},
       true},
      {"chunked and Content-Length, a request inside the Content-Length body",
       raw_request("POST /execute HTTP/1.1",
                   "Transfer-Encoding: chunked\r\nContent-Length: " +
                       std::to_string(chunked_end.size() + smuggled.size()) + "\r\n",
                   {}) +
           chunked_end + smuggled,
       {k400},
       true},
      {"chunked given twice",
       raw_request("POST /execute HTTP/1.1",
                   "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", {}) +
           chunked_end + smuggled,
       {k400},
       true},
  });
}

TEST(BadInput, PipelinedRequestsAreAnsweredInOrder) {
  Service service(with_origin());
  const std::string preflight = request_text(
      "OPTIONS", "/execute", {}, {{"Origin", kOrigin}, {"Access-Control-Request-Method", "POST"}});
  check_bad_inputs(service, {
      // Pipelining.
      {"five pipelined requests of every kind, answered in order",
       execute_request("docker stdout one") + request_text("GET", "/nope", {}, {}) + preflight +
           execute_request("ls") + execute_request("docker stdout five"),
       {exactly(200, ran_body("one")), detail(404), exactly(200, ""), exactly(403, kDockerOnly),
        exactly(200, ran_body("five"))},
       false,
       {{"stdout", "one"}, {"stdout", "five"}}},
      {"a malformed request ends a pipeline there",
       execute_request("docker stdout one") + "GARBAGE\r\n\r\n" +
           execute_request("docker stdout three"),
       {exactly(200, ran_body("one")), k400},
       true,
       {{"stdout", "one"}}},
  });
}

TEST(BadInput, Http10IsAnsweredThenClosedUnlessKeptAlive) {
  Service service(with_origin());
  check_bad_inputs(service, {
      // HTTP/1.0.
      {"HTTP/1.0 is answered, then closed",
       raw_request("POST /execute HTTP/1.0", "Content-Type: application/json\r\n",
                   command_body("docker stdout ten")),
       {exactly(200, ran_body("ten"))},
       true,
       {{"stdout", "ten"}}},
      {"HTTP/1.0 asking for keep-alive stays open",
       raw_request("POST /execute HTTP/1.0", "Connection: keep-alive\r\n",
                   command_body("docker stdout ten")),
       {exactly(200, ran_body("ten"))},
       false,
       {{"stdout", "ten"}}},
  });
}

TEST(BadInput, RequestsCutShortByTheClient) {
  Service service(with_origin());
  check_bad_inputs(service, {
      // Cut short by the client's close: nothing to answer, nothing run.
      {"header cut short", "POST /execute HTTP/1.1\r\nHost: x\r\n", {}, true, {}, true},
      {"body cut short",
       raw_request("POST /execute HTTP/1.1", "Content-Length: 100\r\n", {}) +
           R"({"textoComando":"docker stdout cut"})",
       {},
       true,
       {},
       true},
      {"chunked body cut short",
       raw_request("POST /execute HTTP/1.1", "Transfer-Encoding: chunked\r\n", {}) +
           "40\r\n{\"textoComando\"",
       {},
       true,
       {},
       true},
  });
}

TEST(BadInput, ChunkLinesAndTrailersShareTheHeaderBound) {
  Service service(with_origin());
  const std::string many_fields = many_small_fields();
  const std::string chunked_end = "0\r\n\r\n";
  check_bad_inputs(service, {
      // Chunk lines and trailers share the header's bound, and trailers are
      // never taken for header fields.
      {"a trailer field of 65,535 bytes",
       raw_request("POST /execute HTTP/1.1", "Transfer-Encoding: chunked\r\n", {}) + "0\r\nX: " +
           std::string(65535, 'a') + "\r\n\r\n",
       {detail(431)},
       true},
      // Refused on its header (no such path), so its body is dropped unread.
      {"a trailer field of 65,535 bytes on a path that does not exist",
       raw_request("GET / HTTP/1.1", "Transfer-Encoding: chunked\r\n", {}) + "0\r\nX: " +
           std::string(65535, 'a') + "\r\n\r\n",
       {detail(404)},
       true},
      {"trailer fields over 8 KiB in many small ones",
       raw_request("POST /execute HTTP/1.1", "Transfer-Encoding: chunked\r\n", {}) + "0\r\n" +
           many_fields + "\r\n",
       {detail(431)},
       true},
      {"a chunk extension over 8 KiB",
       raw_request("POST /execute HTTP/1.1", "Transfer-Encoding: chunked\r\n", {}) + "2;x=" +
           std::string(9000, 'e') + "\r\n{}\r\n" + chunked_end,
       {detail(431)},
       true},
      {"a last-chunk extension over 8 KiB",
       raw_request("POST /execute HTTP/1.1", "Transfer-Encoding: chunked\r\n", {}) + "0;x=" +
           std::string(9000, 'e') + "\r\n\r\n",
       {detail(431)},
       true},
      {"chunk extensions and trailers within the bound are passed over",
       raw_request("POST /execute HTTP/1.1", "Transfer-Encoding: chunked\r\n", {}) +
           chunked_in_pieces(command_body("docker stdout trailed"), ";name=\"a,b;c\";x") +
           "0;last\r\nOrigin: http://evil.example\r\nAccept: application/x-ndjson\r\n"
           "Host: two\r\nX-Fill: " + std::string(6000, 'f') + "\r\n\r\n",
       {exactly(200, ran_body("trailed"))},
       false,
       {{"stdout", "trailed"}}},
  });
}

TEST(BadInput, RequestLineFormsAndHost) {
  Service service(with_origin());
  check_bad_inputs(service, {
      // Request lines and the fields HTTP/1.1 requires.
      {"empty lines before the request line",
       "\r\n\r\n\n" + execute_request("docker stdout late"),
       {exactly(200, ran_body("late"))},
       false,
       {{"stdout", "late"}}},
      {"empty lines between pipelined requests",
       execute_request("docker stdout a") + "\r\n" + execute_request("docker stdout b"),
       {exactly(200, ran_body("a")), exactly(200, ran_body("b"))},
       false,
       {{"stdout", "a"}, {"stdout", "b"}}},
      // A bounded number of them: a client that sends nothing else is not
      // waiting for anything.
      {"eight empty lines before the request line", repeated("\r\n", 8) + "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       {detail(404)},
       false},
      {"eight before each of two pipelined requests",
       repeated("\n", 8) + "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + repeated("\r\n", 8) +
           "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       {detail(404), detail(404)},
       false},
      {"nine empty lines before the request line",
       repeated("\r\n", 9) + execute_request("docker stdout late"), {k400}, true},
      {"nine bare line feeds", repeated("\n", 9), {k400}, true},
      {"nine empty lines after an answered request",
       "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + repeated("\r\n", 9) +
           "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       {detail(404), k400},
       true},
      {"HTTP/1.1 without Host", "GET /nope HTTP/1.1\r\n\r\n", {k400}, true},
      {"HTTP/1.1 with two Host fields",
       raw_request("POST /execute HTTP/1.1", "Host: other\r\nContent-Type: application/json\r\n",
                   command_body("docker stdout twice")),
       {k400},
       true},
      {"HTTP/1.0 without Host",
       "GET /nope HTTP/1.0\r\n\r\n",
       {detail(404)},
       true},
      {"absolute-form target",
       raw_request("POST http://127.0.0.1:5001/execute?x=1 HTTP/1.1",
                   "Content-Type: application/json\r\n", command_body("docker stdout absolute")),
       {exactly(200, ran_body("absolute"))},
       false,
       {{"stdout", "absolute"}}},
      {"absolute-form target of an unknown path",
       raw_request("GET HTTP://127.0.0.1:5001/nope HTTP/1.1", {}, {}),
       {detail(404)},
       false},
  });
}

TEST(BadInput, JsonAtAndPastItsBounds) {
  Service service(with_origin());
  const auto nested = [](std::size_t arrays) {
    return R"({"textoComando":"docker stdout deep","n":)" + std::string(arrays, '[') +
           std::string(arrays, ']') + "}";
  };
  check_bad_inputs(service, {
      // JSON.
      {"nesting at the bound of 32 levels",
       post_execute(nested(31)),
       {exactly(200, ran_body("deep"))},
       false,
       {{"stdout", "deep"}}},
      {"nesting one level past the bound", post_execute(nested(32)), {detail(500)}, false},
      {"overlong UTF-8",
       post_execute("{\"textoComando\":\"docker stdout \xc0\xaf\"}"),
       {detail(500)},
       false},
      {"surrogate encoded in UTF-8",
       post_execute("{\"textoComando\":\"docker stdout \xed\xa0\x80\"}"),
       {detail(500)},
       false},
      {"UTF-8 sequence cut short by the quote",
       post_execute("{\"textoComando\":\"docker stdout \xe2\x82\"}"),
       {detail(500)},
       false},
      {"invalid UTF-8 in a member name",
       post_execute("{\"\xff\":1,\"textoComando\":\"docker stdout k\"}"),
       {detail(500)},
       false},
      {"lone high surrogate escape",
       post_execute(R"({"textoComando":"docker stdout \ud800"})"),
       {detail(500)},
       false},
      {"lone low surrogate escape",
       post_execute(R"({"textoComando":"docker stdout \udc00"})"),
       {detail(500)},
       false},
      {"high surrogate escape before a letter",
       post_execute(R"({"textoComando":"docker stdout \ud800\u0041"})"),
       {detail(500)},
       false},
      {"escaped surrogate pair",
       post_execute(R"({"textoComando":"docker stdout \ud83d\ude00"})"),
       {exactly(200, ran_body("\U0001F600"))},
       false,
       {{"stdout", "\U0001F600"}}},
      {"duplicate member: the last runs",
       post_execute(
           R"({"textoComando":"docker stdout first","textoComando":"docker stdout last"})"),
       {exactly(200, ran_body("last"))},
       false,
       {{"stdout", "last"}}},
      {"duplicate member: a last null means no command",
       post_execute(R"({"textoComando":"docker stdout first","textoComando":null})"),
       {exactly(400, kNoCommand)},
       false},
      {"duplicate member: a last text wins over null",
       post_execute(R"({"textoComando":null,"textoComando":"docker stdout last"})"),
       {exactly(200, ran_body("last"))},
       false,
       {{"stdout", "last"}}},
      {"1e400 as the command", post_execute(R"({"textoComando":1e400})"), {detail(500)}, false},
      {"a 30-digit integer as the command",
       post_execute(R"({"textoComando":123456789012345678901234567890})"),
       {detail(500)},
       false},
      {"-1e-400, zero once parsed",
       post_execute(R"({"textoComando":-1e-400})"),
       {exactly(400, kNoCommand)},
       false},
      {"1e400 in another member",
       post_execute(R"({"textoComando":"docker stdout n","n":1e400,"m":-1e400})"),
       {exactly(200, ran_body("n"))},
       false,
       {{"stdout", "n"}}},
  });
}

TEST(BadInput, NulInCommandsNamesAndJsonTexts) {
  Service service(with_origin());
  check_bad_inputs(service, {
      // NUL.
      {"escaped NUL in a command word",
       post_execute(R"({"textoComando":"docker stdout a\u0000b"})"),
       {{500, Shape::kErrorRecord}},
       false},
      {"escaped NUL right after the word docker",
       post_execute(R"({"textoComando":"docker\u0000 stdout x"})"),
       {exactly(403, kDockerOnly)},
       false},
      {"escaped NUL in a member name",
       post_execute(R"({"texto\u0000Comando":"docker stdout x"})"),
       {exactly(400, kNoCommand)},
       false},
      {"raw NUL byte in a JSON text",
       post_execute(std::string("{\"textoComando\":\"docker stdout a\0b\"}", 35)),
       {detail(500)},
       false},
      {"escaped NUL in a login user name",
       request_text("POST", "/docker-login", R"({"username":"al\u0000ice","password":"pw"})",
                    kJson),
       {{500, Shape::kLoginFailure}},
       false},
  });
}

// A Transfer-Encoding whose last coding is not chunked leaves the body's
// length unknown: the only safe answer is 400 and closing the connection.
// Reading such a request as bodiless runs its body as a second request. A
// coding the service does not implement gets 501, and the connection closes
// too: the client meant its body to be read in a way the service cannot.
TEST(BadInput, TransferCodingOtherThanChunkedIsRefusedAndItsBodyNeverRuns) {
  Service service;
  const std::string smuggled = execute_request("docker stdout smuggled");
  std::vector<BadInput> cases;
  for (const char* coding : {"gzip", "identity", "chunked, gzip", "xchunked"}) {
    cases.push_back({std::string("Transfer-Encoding: ") + coding,
                     raw_request("POST /execute HTTP/1.1",
                                 std::string("Transfer-Encoding: ") + coding + "\r\n", {}) +
                         smuggled,
                     {detail(400)},
                     true});
  }
  // A coding before the final chunked is one this service cannot undo.
  for (const char* coding : {"gzip, chunked", "deflate,chunked", "X-Custom, chunked"}) {
    cases.push_back({std::string("Transfer-Encoding: ") + coding,
                     raw_request("POST /execute HTTP/1.1",
                                 std::string("Transfer-Encoding: ") + coding + "\r\n", {}) +
                         chunked_in_pieces(command_body("docker stdout coded"), "") + "0\r\n\r\n" +
                         smuggled,
                     {detail(501)},
                     true});
  }
  cases.push_back({"chunked, then chunked again in one field",
                   raw_request("POST /execute HTTP/1.1",
                               "Transfer-Encoding: chunked, chunked\r\n", {}) +
                       "0\r\n\r\n" + smuggled,
                   {detail(400)},
                   true});
  cases.push_back({"Transfer-Encoding: xchunked with a Content-Length",
                   raw_request("POST /execute HTTP/1.1",
                               "Transfer-Encoding: xchunked\r\nContent-Length: 2\r\n", {}) +
                       "{}" + smuggled,
                   {detail(400)},
                   true});
  check_bad_inputs(service, cases);
}

// 0e999 is zero, however large its exponent: not a given command.
TEST(BadInput, ZeroWithAHugeExponentIsNoCommand) {
  Service service;
  for (const char* zero : {"0e999", "0.0e400", "-0e400"}) {
    SCOPED_TRACE(zero);
    const HttpReply reply = post_json("/execute", std::string(R"({"textoComando":)") + zero + "}");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, kNoCommand);
  }
}

}  // namespace
}  // namespace nimbrel::e2e
