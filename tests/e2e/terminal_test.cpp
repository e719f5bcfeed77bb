// GET /terminal against the fake docker: the child's terminal, the messages
// both ways, refusals, the limit of open terminals, and what a client's
// leaving leaves behind (nothing).

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <thread>

#include "harness.h"
#include "ws_client.h"

namespace nimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string first_message(std::string_view command, int cols = 80, int rows = 24) {
  return "{\"textoComando\":" +
         boost::json::serialize(boost::json::value(boost::json::string_view(command))) +
         ",\"cols\":" + std::to_string(cols) + ",\"rows\":" + std::to_string(rows) + "}";
}

Service::Options terminal_options() {
  // The service passes its own TERM on; without one the child gets
  // xterm-256color, what the browser's terminal understands.
  ::unsetenv("TERM");
  Service::Options options;
  options.args = {"--allow-origin", std::string(kOrigin)};
  options.env = {"NIMBREL_TTY_PROBE=" NIMBREL_TTY_PROBE_BINARY};
  return options;
}

std::vector<std::string> open_fd_targets(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    targets.push_back(fs::read_symlink(entry.path(), link_ec).string());
  }
  std::sort(targets.begin(), targets.end());
  return targets;
}

// The descriptors `pid` holds once they have stayed the same for a while
// (the start-up check's connection gone).
std::vector<std::string> settled_fd_targets(pid_t pid) {
  std::vector<std::string> fds = open_fd_targets(pid);
  for (int same = 0; same < 5; std::this_thread::sleep_for(50ms)) {
    auto now = open_fd_targets(pid);
    same = now == fds ? same + 1 : 0;
    fds = std::move(now);
  }
  return fds;
}

// CPU time `pid` has used so far, user and system.
std::chrono::milliseconds cpu_time(pid_t pid) {
  const std::string stat = nimbrel::support::file_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  // utime and stime are the 12th and 13th fields after the name.
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stol(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

// Children of `pid`, zombies included.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // The process may end between the listing and the read: then "".
    const std::string stat = file_text(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 2));
    char state = 0;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == pid) children.push_back(std::stoi(name));
  }
  return children;
}

// What a refused or failed handshake request gets back.
HttpReply handshake_reply(std::optional<std::string> origin) {
  Connection connection;
  connection.send(ws_handshake_text("/terminal", std::move(origin)));
  return connection.read_reply();
}

class TerminalTest : public ::testing::Test {
 protected:
  Service service_{terminal_options()};
};

TEST_F(TerminalTest, ChildLeadsASessionOnItsOwnTerminalOfTheAskedSize) {
  WsClient client(std::string{kOrigin});
  client.send_text(first_message("docker tty-probe", 123, 45));
  const TerminalRun run = client.read_until_text(10s);
  EXPECT_NE(run.output.find("tty=1,1,1 leader=1 foreground=1 size=123x45 term=xterm-256color "
                            "fds=0,1,2\r\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(
      run.text,
      R"({"success":true,"type":"success","message":"Comando ejecutado correctamente.","returncode":0})");
  EXPECT_FALSE(client.read(5s));
  EXPECT_EQ(client.close_code(), 1000);
  EXPECT_EQ(service_.stdout_lines(),
            std::vector<std::string>{"Comando recibido:  docker tty-probe"});
}

TEST_F(TerminalTest, KeystrokesResizeAndExitStatusPassThroughUntouched) {
  WsClient client;
  client.send_text(first_message("docker tty-probe wait"));
  client.read_output_until("fds=0,1,2\r\n", 10s);

  client.send_binary("secret typed\r");
  // The terminal echoes, as a terminal does; the program got the line.
  EXPECT_NE(client.read_output_until("got:secret typed\r\n", 5s).find("secret typed\r\n"),
            std::string::npos);
  client.send_binary("raw\r");
  EXPECT_NE(client.read_output_until("\xff\xfe\x1b[0m", 5s).find("raw\r\n\xff\xfe\x1b[0m"),
            std::string::npos);
  client.send_text(R"({"resize":{"cols":132,"rows":50}})");
  client.read_output_until("size=132x50\r\n", 5s);

  client.send_binary("exit 3\r");
  const TerminalRun run = client.read_until_text(5s);
  EXPECT_EQ(
      run.text,
      R"({"success":false,"type":"error","message":"Ocurrió un error al ejecutar el comando, considere el siguiente mensaje: ","returncode":3})");
  EXPECT_FALSE(client.read(5s));
  EXPECT_EQ(client.close_code(), 1000);
  // Keystrokes are never logged.
  EXPECT_EQ(service_.stdout_text().find("secret"), std::string::npos);
  EXPECT_EQ(service_.stderr_text().find("secret"), std::string::npos);
}

TEST_F(TerminalTest, ACommandWithoutOutputEndsAsSuccessWithoutOutput) {
  WsClient client;
  client.send_text(first_message("docker exit 0"));
  const TerminalRun run = client.read_until_text(10s);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(
      run.text,
      R"({"success":true,"type":"success_without_output","message":"Comando ejecutado correctamente sin devolver una salida.","returncode":0})");
}

TEST_F(TerminalTest, RefusalSendsTheRecordClosesWith1008AndStartsNothing) {
  struct Case {
    std::string message;
    bool binary;
    std::string record;   // exact, or a prefix ending in '*'
    std::string console;  // the console line, "" for none
  };
  const Case cases[] = {
      {"{}", true, R"({"detail":*)", ""},
      {"not json", false, R"({"detail":*)", ""},
      {"[1]", false, R"({"detail":*)", ""},
      {R"({"cols":80,"rows":24})", false, R"({"error":"No se recibió un comando"})",
       "Comando recibido:  null"},
      {first_message("ls -la"), false, R"({"error":"Solo se permiten comandos Docker"})",
       "Comando recibido:  ls -la"},
      {first_message("dockerd"), false, R"({"error":"Solo se permiten comandos Docker"})",
       "Comando recibido:  dockerd"},
      {first_message("docker 'unclosed"), false, R"({"error":*)",
       "Comando recibido:  docker 'unclosed"},
      {R"({"textoComando":"docker a\u0000b","cols":80,"rows":24})", false,
       R"({"error":"an argument contains a NUL character, which no program argument can hold"})",
       "Comando recibido:  docker a\\x00b"},
      {R"({"textoComando":7,"cols":80,"rows":24})", false,
       R"({"detail":"textoComando must be a text"})", "Comando recibido:  7"},
      {first_message("docker stdout x", 0, 24), false, R"({"detail":"cols must be*)",
       "Comando recibido:  docker stdout x"},
      {R"({"textoComando":"docker stdout x","cols":80})", false, R"({"detail":"rows is missing*)",
       "Comando recibido:  docker stdout x"},
  };
  std::vector<std::string> console;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    WsClient client;
    if (c.binary) {
      client.send_binary(c.message);
    } else {
      client.send_text(c.message);
    }
    const auto record = client.read(5s);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->text);
    if (c.record.ends_with('*')) {
      EXPECT_TRUE(record->data.starts_with(c.record.substr(0, c.record.size() - 1)))
          << record->data;
    } else {
      EXPECT_EQ(record->data, c.record);
    }
    EXPECT_FALSE(client.read(5s));
    EXPECT_EQ(client.close_code(), 1008);
    if (!c.console.empty()) console.push_back(c.console);
  }
  EXPECT_TRUE(fake_calls().empty());
  EXPECT_EQ(service_.stdout_lines(), console);
}

TEST(TerminalStartTest, DockerThatCannotStartGetsTheErrorRecordAnd1011) {
  Service::Options options;
  options.path = "/nonexistent";
  Service service(options);
  WsClient client;
  client.send_text(first_message("docker ps"));
  const auto record = client.read(5s);
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->data.starts_with(R"({"error":"cannot start docker: )")) << record->data;
  EXPECT_FALSE(client.read(5s));
  EXPECT_EQ(client.close_code(), 1011);
}

TEST_F(TerminalTest, OriginRuleHoldsForTheUpgrade) {
  const HttpReply foreign = handshake_reply("http://evil.example");
  EXPECT_TRUE(is_detail_reply(foreign, 403));
  EXPECT_EQ(foreign.body, R"({"detail":"origin not allowed"})");
  EXPECT_FALSE(foreign.has_header("Upgrade"));
  EXPECT_EQ(handshake_reply(std::string{kOrigin}).status, 101);
  EXPECT_EQ(handshake_reply(std::nullopt).status, 101);
  // A plain GET of the path is told what it takes.
  const HttpReply plain = http("GET", "/terminal");
  EXPECT_TRUE(is_detail_reply(plain, 426));
  EXPECT_EQ(plain.header("Upgrade"), "websocket");
}

TEST_F(TerminalTest, ExecuteIsServedWhileATerminalSitsIdle) {
  WsClient client;
  client.send_text(first_message("docker tty-probe wait"));
  client.read_output_until("fds=", 10s);
  const auto started = std::chrono::steady_clock::now();
  const HttpReply reply = post_json("/execute", R"({"textoComando":"docker stdout hi"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(json_object(reply).at("stdout").as_string(), "hi");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(TerminalTest, NinthTerminalIsRefusedAndAClosedOneMakesRoom) {
  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(std::make_unique<WsClient>());
    open.back()->send_text(first_message("docker tty-probe wait"));
    open.back()->read_output_until("fds=", 10s);
  }
  const HttpReply ninth = handshake_reply(std::nullopt);
  EXPECT_TRUE(is_detail_reply(ninth, 503));
  EXPECT_EQ(ninth.body, R"({"detail":"at most 8 terminals may be open at once"})");

  open.front()->close();
  open.erase(open.begin());
  ASSERT_TRUE(wait_until([] { return handshake_reply(std::nullopt).status == 101; }, 5s));
}

TEST_F(TerminalTest, LeavingEndsTheGroupAndLeavesNoDescriptorOrZombie) {
  const std::vector<std::string> fds_before = settled_fd_targets(service_.pid());
  enum class Leave { kClose, kReset };
  for (Leave leave : {Leave::kClose, Leave::kReset}) {
    SCOPED_TRACE(static_cast<int>(leave));
    clear_fake_log();
    {
      WsClient client;
      client.send_text(first_message("docker stay 600"));
      const FakeCall call = wait_for_fake_calls(1).front();
      ASSERT_TRUE(wait_until([] { return fake_calls().front().child > 0; }, 5s));
      const pid_t helper = fake_calls().front().child;
      switch (leave) {
        case Leave::kClose:
          client.close();
          break;
        case Leave::kReset:
          client.abort();
          break;
      }
      EXPECT_TRUE(
          wait_until([&] { return !process_running(call.pid) && !process_running(helper); }, 8s));
    }
    EXPECT_TRUE(wait_until([&] { return children_of(service_.pid()).empty(); }, 8s));
    EXPECT_TRUE(wait_until([&] { return open_fd_targets(service_.pid()) == fds_before; }, 5s))
        << ::testing::PrintToString(open_fd_targets(service_.pid())) << " vs "
        << ::testing::PrintToString(fds_before);
  }
}

// A client frame with an unmasked length, written whole (the WebSocket client
// would split a large one, and the service closes at its header).
std::string masked_frame(unsigned char opcode, std::string_view payload) {
  std::string frame(1, static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() < 65536) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame += static_cast<char>((payload.size() >> shift) & 0xff);
    }
  }
  frame += std::string(4, '\0');  // a zero mask leaves the payload as it is
  return frame + std::string(payload);
}

struct Frame {
  int opcode = 0;
  std::string payload;
};

// The whole frames among `bytes` (the service's frames are never masked).
std::vector<Frame> frames_in(std::string_view bytes) {
  std::vector<Frame> frames;
  while (bytes.size() >= 2) {
    std::size_t length = static_cast<unsigned char>(bytes[1]) & 0x7f;
    std::size_t header = 2;
    if (length >= 126) {
      const std::size_t digits = length == 126 ? 2 : 8;
      if (bytes.size() < 2 + digits) break;
      length = 0;
      for (std::size_t i = 0; i < digits; ++i) {
        length = length << 8 | static_cast<unsigned char>(bytes[2 + i]);
      }
      header += digits;
    }
    if (bytes.size() < header + length) break;
    frames.push_back({static_cast<unsigned char>(bytes[0]) & 0x0f,
                      std::string(bytes.substr(header, length))});
    bytes.remove_prefix(header + length);
  }
  return frames;
}

bool has_opcode(const std::vector<Frame>& frames, int opcode) {
  return std::any_of(frames.begin(), frames.end(),
                     [opcode](const Frame& frame) { return frame.opcode == opcode; });
}

// A terminal's client on a plain socket, for what a WebSocket library would
// not do: send without reading, never answer a close, reset at any point.
class RawTerminal {
 public:
  explicit RawTerminal(std::string_view first) : fd_(support::connect_loopback()) {
    if (fd_ < 0) throw std::runtime_error("cannot connect");
    const std::string handshake = ws_handshake_text("/terminal", std::nullopt);
    const auto head_arrived = [this](const std::vector<Frame>&) {
      return received_.find("\r\n\r\n") != std::string::npos;
    };
    pump(handshake, head_arrived, 5s);
    const std::size_t head_end = received_.find("\r\n\r\n");
    if (!received_.starts_with("HTTP/1.1 101") || head_end == std::string::npos) {
      throw std::runtime_error("no upgrade: " + received_);
    }
    received_.erase(0, head_end + 4);
    send(masked_frame(0x1, first));
  }
  ~RawTerminal() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // Sends `bytes` as far as the socket takes them without waiting, and reads
  // what arrives, until all is sent and `done` holds for the frames received
  // so far, or nothing has moved either way for `stall`. Returns whether it
  // got there.
  bool pump(std::string_view bytes, const std::function<bool(const std::vector<Frame>&)>& done,
            std::chrono::milliseconds stall) {
    auto quiet_since = std::chrono::steady_clock::now();
    for (;;) {
      if (bytes.empty() && done(frames_in(received_))) return true;
      if (std::chrono::steady_clock::now() - quiet_since > stall) return false;
      pollfd polled{fd_, static_cast<short>(POLLIN | (bytes.empty() ? 0 : POLLOUT)), 0};
      ::poll(&polled, 1, 20);
      bool moved = false;
      if (!bytes.empty()) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          bytes.remove_prefix(static_cast<std::size_t>(n));
          moved = true;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          bytes = {};  // the service has closed: nothing more goes out
        }
      }
      char chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(chunk, static_cast<std::size_t>(n));
        moved = true;
      } else if (n == 0) {
        closed_ = true;
        if (bytes.empty()) return done(frames_in(received_));
      }
      if (moved) quiet_since = std::chrono::steady_clock::now();
    }
  }
  void send(std::string_view bytes) {
    pump(bytes, [](const std::vector<Frame>&) { return true; }, 5s);
  }
  // True once the service has closed the connection.
  bool closed() const { return closed_; }
  const std::string& received() const { return received_; }
  // Drops the connection with a reset, as a crashed client does.
  void reset() {
    linger abortive{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
  std::string received_;
  bool closed_ = false;
};

// The paste of the tests that follow: 4 MiB in 64 KiB messages.
std::string four_mib_paste() {
  std::string paste;
  for (int i = 0; i < 64; ++i) paste += masked_frame(0x2, std::string(64 * 1024, 'p'));
  return paste;
}

FakeCall running_call(std::string_view behaviour) {
  std::optional<FakeCall> found;
  wait_until(
      [&] {
        for (const auto& call : fake_calls()) {
          if (!call.args.empty() && call.args[0] == behaviour) found = call;
        }
        return found.has_value();
      },
      5s);
  if (!found) throw std::runtime_error("docker " + std::string(behaviour) + " never started");
  std::this_thread::sleep_for(300ms);  // past its stty
  return *found;
}

TEST_F(TerminalTest, APasteIntoAProgramThatReadsNothingDoesNotHideTheClientLeaving) {
  // Seven other terminals: the one this test frees is the eighth.
  std::vector<std::unique_ptr<WsClient>> others;
  for (int i = 0; i < 7; ++i) {
    others.push_back(std::make_unique<WsClient>());
    others.back()->send_text(first_message("docker stay 600"));
  }
  RawTerminal paster(first_message("docker raw"));
  const FakeCall call = running_call("raw");
  // The program takes nothing, so past the backlog the service reads no more.
  paster.pump(four_mib_paste(), [](const auto&) { return true; }, 1s);
  std::this_thread::sleep_for(500ms);
  paster.reset();
  EXPECT_TRUE(wait_until([&] { return !process_running(call.pid); }, 6s));
  EXPECT_TRUE(wait_until([] { return handshake_reply(std::nullopt).status == 101; }, 5s));
  const auto cpu_before = cpu_time(service_.pid());
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpu_time(service_.pid()) - cpu_before, 500ms);
}

TEST_F(TerminalTest, AProgramThatEndsWithAPasteUntakenStillSendsItsOutcome) {
  const std::vector<std::string> fds_before = settled_fd_targets(service_.pid());
  RawTerminal paster(first_message("docker raw 2"));
  running_call("raw");
  // Once docker has ended, the rest of the paste is read and dropped; the
  // outcome and the close follow.
  ASSERT_TRUE(paster.pump(four_mib_paste(),
                          [](const std::vector<Frame>& frames) { return has_opcode(frames, 0x8); },
                          10s))
      << paster.received().size() << " " << frames_in(paster.received()).size();
  const std::vector<Frame> frames = frames_in(paster.received());
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[frames.size() - 2].payload,
            R"({"success":true,"type":"success_without_output","message":"Comando ejecutado correctamente sin devolver una salida.","returncode":0})");
  EXPECT_EQ(frames.back().payload.substr(0, 2), std::string("\x03\xe8", 2));  // 1000
  // The answer to it comes after the rest of the paste, which the service
  // reads while it waits (within the handshake's time bound).
  paster.send(std::string("\x88\x82\0\0\0\0\x03\xe8", 8));
  EXPECT_TRUE(wait_until([&] { return children_of(service_.pid()).empty(); }, 5s));
  EXPECT_TRUE(wait_until([&] { return open_fd_targets(service_.pid()) == fds_before; }, 12s))
      << ::testing::PrintToString(open_fd_targets(service_.pid())) << " vs "
      << ::testing::PrintToString(fds_before);
  const auto cpu_before = cpu_time(service_.pid());
  std::this_thread::sleep_for(2s);
  EXPECT_LT(cpu_time(service_.pid()) - cpu_before, 500ms);
}

TEST_F(TerminalTest, TextDuringTheClosingHandshakeLeavesOneCloseAndNothingBehind) {
  const std::vector<std::string> fds_before = settled_fd_targets(service_.pid());
  const auto got_outcome = [](const std::vector<Frame>& frames) { return has_opcode(frames, 0x1); };
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    RawTerminal client(first_message("docker exit 0"));
    ASSERT_TRUE(client.pump("", got_outcome, 5s));
    // Never answers the service's close; leaves at once or a little later.
    client.send(masked_frame(0x1, "not a resize"));
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 4 * 20));
    if (i % 2 == 0) client.reset();
  }
  // Two that stay, and the service gives up on its close after the
  // handshake's time bound: one silent, one whose next frame breaks the
  // protocol (a continuation of nothing) while the close waits.
  RawTerminal silent(first_message("docker exit 0"));
  RawTerminal breaking(first_message("docker exit 0"));
  ASSERT_TRUE(silent.pump("", got_outcome, 5s));
  ASSERT_TRUE(breaking.pump("", got_outcome, 5s));
  silent.send(masked_frame(0x1, "not a resize"));
  breaking.send(masked_frame(0x1, "not a resize") + masked_frame(0x0, "x"));
  silent.pump("", [&](const auto&) { return silent.closed(); }, 15s);
  breaking.pump("", [&](const auto&) { return breaking.closed(); }, 15s);
  EXPECT_TRUE(silent.closed());
  EXPECT_TRUE(breaking.closed());

  EXPECT_EQ(post_json("/execute", R"({"textoComando":"docker stdout hi"})").status, 200);
  EXPECT_TRUE(wait_until([&] { return children_of(service_.pid()).empty(); }, 5s));
  EXPECT_TRUE(wait_until([&] { return open_fd_targets(service_.pid()) == fds_before; }, 5s))
      << ::testing::PrintToString(open_fd_targets(service_.pid()));
  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 8; ++i) open.push_back(std::make_unique<WsClient>());
}

// A client that breaks the protocol while docker runs has left: docker is
// hung up at once, its place among the terminals is free once it is reaped,
// and the connection, whose client neither answers the service's close nor
// closes, is closed within the closing handshake's time bound.
TEST_F(TerminalTest, AProtocolErrorEndsDockerAtOnceAndFreesItsPlace) {
  std::string reserved_bit = masked_frame(0x2, "x");
  reserved_bit[0] = static_cast<char>(reserved_bit[0] | 0x40);
  struct Case {
    const char* what;
    std::string frames;
    int close_code;
  };
  const Case cases[] = {
      {"text that is not UTF-8", masked_frame(0x1, "ok \xff\xfe"), 1007},
      {"text ending inside a UTF-8 sequence", masked_frame(0x1, "\xc3"), 1007},
      {"a continuation of nothing", masked_frame(0x0, "x"), 1002},
      {"a reserved opcode", masked_frame(0x3, ""), 1002},
      {"a reserved bit", reserved_bit, 1002},
      {"an unmasked frame", std::string("\x82\x01x", 3), 1002},
      {"a ping over 125 bytes", masked_frame(0x9, std::string(126, 'p')), 1002},
  };
  // Seven others: the place freed is the eighth.
  std::vector<std::unique_ptr<WsClient>> others;
  for (int i = 0; i < 7; ++i) {
    others.push_back(std::make_unique<WsClient>());
    others.back()->send_text(first_message("docker stay 600"));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawTerminal client(first_message("docker raw"));
    const FakeCall call = running_call("raw");
    const auto broke = std::chrono::steady_clock::now();
    client.send(c.frames);
    EXPECT_TRUE(wait_until([&] { return !process_running(call.pid); }, 2s))
        << "docker still runs";
    EXPECT_TRUE(wait_until([] { return handshake_reply(std::nullopt).status == 101; }, 2s))
        << "its place is still taken";
    client.pump("", [&](const auto&) { return client.closed(); }, 15s);
    EXPECT_TRUE(client.closed());
    EXPECT_LT(std::chrono::steady_clock::now() - broke, 12s);
    const std::vector<Frame> frames = frames_in(client.received());
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames.back().opcode, 0x8);
    ASSERT_GE(frames.back().payload.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(frames.back().payload[0]) << 8 |
                  static_cast<unsigned char>(frames.back().payload[1]),
              c.close_code);
  }
}

// Once docker is reaped its place is free, also while a client that broke
// the protocol in the closing handshake keeps the connection open.
TEST_F(TerminalTest, AProtocolErrorInTheClosingHandshakeHoldsNoPlace) {
  std::vector<std::unique_ptr<WsClient>> others;
  for (int i = 0; i < 7; ++i) {
    others.push_back(std::make_unique<WsClient>());
    others.back()->send_text(first_message("docker stay 600"));
  }
  RawTerminal breaking(first_message("docker exit 0"));
  ASSERT_TRUE(breaking.pump("", [](const auto& frames) { return has_opcode(frames, 0x8); }, 5s));
  breaking.send(masked_frame(0x1, "not a resize") + masked_frame(0x0, "x"));
  EXPECT_TRUE(wait_until([] { return handshake_reply(std::nullopt).status == 101; }, 2s));
  breaking.pump("", [&](const auto&) { return breaking.closed(); }, 15s);
  EXPECT_TRUE(breaking.closed());
}

TEST_F(TerminalTest, HandshakeWithoutAProperKeyOrVersionIsRefused) {
  struct Case {
    std::string fields;  // after Host, Upgrade and Connection
    int status;
  };
  const std::string version = "Sec-WebSocket-Version: 13\r\n";
  const Case cases[] = {
      {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + version, 101},
      {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n", 426},
      {version, 400},
      {"Sec-WebSocket-Key: x\r\n" + version, 400},
      {"Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA\r\n" + version, 400},      // 15 bytes
      {"Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAA=\r\n" + version, 400},  // 17 bytes
      {"Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA\r\n" + version, 400},    // no padding
      {"Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAA!A==\r\n" + version, 400},
      {"Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\r\n" + version, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    Connection connection;
    connection.send(
        "GET /terminal HTTP/1.1\r\nHost: 127.0.0.1:5001\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\n" +
        c.fields + "\r\n");
    const HttpReply reply = c.status == 101 ? connection.read_head() : connection.read_reply();
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 400) {
      EXPECT_TRUE(is_detail_reply(reply, 400)) << reply.body;
    }
  }
}

TEST_F(TerminalTest, MessageOver64KiBClosesWith1009AndEndsDocker) {
  Connection connection;
  connection.send(ws_handshake_text("/terminal", std::nullopt));
  ASSERT_EQ(connection.read_head().status, 101);
  connection.send(masked_frame(0x1, first_message("docker stay 600")));
  ASSERT_TRUE(
      wait_until([] { return !fake_calls().empty() && fake_calls().front().child > 0; }, 5s));
  const FakeCall call = fake_calls().front();
  connection.send(masked_frame(0x2, std::string(64 * 1024, 'x')) +
                  masked_frame(0x2, std::string(64 * 1024 + 1, 'x')));
  // A close frame with code 1009 (0x03f1), then the end of the connection
  // (after the terminal's echo of the first message, if it came in time).
  const std::string received = connection.read_until_quiet(5s);
  EXPECT_TRUE(received.ends_with(std::string("\x88\x02\x03\xf1", 4))) << received.size();
  EXPECT_TRUE(
      wait_until([&] { return !process_running(call.pid) && !process_running(call.child); }, 8s));
}

TEST_F(TerminalTest, SilenceIsPingedAfter30sAndAClientThatNeverAnswersIsGoneAfter60s) {
  // A client that reads (and so answers pings) next to one that never reads.
  WsClient answering;
  answering.send_text(first_message("docker tty-probe wait"));
  answering.read_output_until("fds=", 10s);
  Connection silent;
  silent.send(ws_handshake_text("/terminal", std::nullopt));
  ASSERT_EQ(silent.read_head().status, 101);
  silent.send(masked_frame(0x1, first_message("docker stay 600")));
  ASSERT_TRUE(wait_until([] { return fake_calls().size() == 2 && fake_calls()[1].child > 0; }, 5s));
  const FakeCall call = fake_calls()[1];
  const auto silent_since = std::chrono::steady_clock::now();

  EXPECT_EQ(answering.poll_output(25s), "");
  EXPECT_EQ(answering.pings(), 0);
  answering.poll_output(10s);
  EXPECT_EQ(answering.pings(), 1);  // after 30 s without a word from it
  // The silent client got its ping too, and never answers it.
  EXPECT_TRUE(process_running(call.pid));
  EXPECT_TRUE(wait_until([&] { return !process_running(call.pid); }, 30s));
  EXPECT_GT(std::chrono::steady_clock::now() - silent_since, 55s);
  // The answering one stays, with its docker.
  answering.send_binary("still here\r");
  answering.read_output_until("got:still here", 5s);
}

TEST_F(TerminalTest, StoppingTheServiceEndsTheTerminalWithItsOutcome) {
  WsClient client;
  client.send_text(first_message("docker tty-probe wait"));
  client.read_output_until("fds=", 10s);
  ::kill(service_.pid(), SIGTERM);
  const TerminalRun run = client.read_until_text(10s);
  EXPECT_NE(run.text.find(R"("returncode":-1)"), std::string::npos) << run.text;  // SIGHUP
  EXPECT_FALSE(client.read(5s));
  EXPECT_EQ(client.close_code(), 1001);
  EXPECT_EQ(service_.wait_exit(), 0);
}

}  // namespace
}  // namespace nimbrel::e2e
