// Live output of POST /execute against the fake docker: which requests get a
// streamed reply, its lines and last line next to the whole reply of the same
// command, how soon lines come, text cut between two writes of docker, a
// client that leaves or stops reading, and one command at a time meanwhile.

#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace nimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kNdjson[] = "application/x-ndjson";
constexpr std::size_t kMiB = 1024 * 1024;
// Bounds for a loaded machine: far above what a sound service needs.
constexpr milliseconds kLineLimit{30000};
constexpr milliseconds kSettle{10000};
const Headers kLive = {{"Content-Type", "application/json"}, {"Accept", kNdjson}};

enum class Outcome { kSuccess, kWarning, kNoOutput, kError };

// The last line of a streamed reply, member order and all.
std::string last_line(Outcome outcome, int returncode = 0) {
  const char* type = "success";
  const char* message = "Comando ejecutado correctamente.";
  switch (outcome) {
    case Outcome::kSuccess:
      break;
    case Outcome::kWarning:
      type = "warning";
      message = "Comando ejecutado correctamente, con advertencias";
      break;
    case Outcome::kNoOutput:
      type = "success_without_output";
      message = "Comando ejecutado correctamente sin devolver una salida.";
      break;
    case Outcome::kError:
      type = "error";
      message = "Ocurrió un error al ejecutar el comando, considere el siguiente mensaje: ";
      break;
  }
  return std::string(R"({"success":)") + (outcome == Outcome::kError ? "false" : "true") +
         R"(,"type":")" + type + R"(","message":")" + message + R"(","returncode":)" +
         std::to_string(returncode) + "}";
}

// The same four members as the whole reply gives them.
std::string last_line_of(const boost::json::object& whole) {
  return R"({"success":)" + boost::json::serialize(whole.at("success")) + R"(,"type":)" +
         boost::json::serialize(whole.at("type")) + R"(,"message":)" +
         boost::json::serialize(whole.at("message")) + R"(,"returncode":)" +
         boost::json::serialize(whole.at("returncode")) + "}";
}

double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A file the fake docker wrote for this call ("" while there is none).
std::string call_file(const FakeCall& call, std::string_view name) {
  const std::string suffix = "." + std::to_string(call.pid);
  for (const auto& entry : fs::directory_iterator(fake_log_dir())) {
    const std::string dir = entry.path().filename().string();
    if (dir.rfind("call.", 0) == 0 && dir.ends_with(suffix)) return file_text(entry.path() / name);
  }
  return {};
}

// The peak resident set size of a process, in KiB.
long peak_rss_kib(pid_t pid) {
  std::istringstream status(file_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  throw std::runtime_error("no VmHWM for pid " + std::to_string(pid));
}

// The head of the final reply, interim ones skipped.
HttpReply final_head(Connection& connection) {
  for (;;) {
    HttpReply head = connection.read_head();
    if (head.status >= 200) return head;
  }
}

::testing::AssertionResult is_live_head(const HttpReply& head) {
  if (head.status == 200 && head.header("Content-Type") == kNdjson &&
      head.header("Transfer-Encoding") == "chunked" && !head.has_header("Content-Length")) {
    return ::testing::AssertionSuccess();
  }
  std::ostringstream fields;
  for (const auto& [name, value] : head.headers) fields << name << ": " << value << "; ";
  return ::testing::AssertionFailure() << "status " << head.status << ", " << fields.str()
                                       << "wanted 200, " << kNdjson << ", chunked";
}

::testing::AssertionResult is_whole_reply(const HttpReply& reply) {
  if (reply.header("Content-Type").rfind("application/json", 0) == 0 &&
      reply.has_header("Content-Length") && !reply.has_header("Transfer-Encoding")) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "Content-Type [" << reply.header("Content-Type") << "], Transfer-Encoding ["
         << reply.header("Transfer-Encoding") << "]; wanted one application/json body";
}

// Reads a chunked body as it arrives and hands it out line by line.
class LineReader {
 public:
  // REQUIRES: the head of a chunked reply has been read from `connection`.
  explicit LineReader(Connection& connection) : connection_(connection) {}

  // The next whole line without its "\n", or nullopt once the body has ended.
  // Throws when nothing completes a line within `limit` or the connection
  // ends inside the body.
  std::optional<std::string> next(milliseconds limit = kLineLimit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const std::size_t end = text_.find('\n', scanned_);
      if (end != std::string::npos) {
        std::string line = text_.substr(0, end);
        text_.erase(0, end + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = text_.size();
      if (ended_) {
        if (!text_.empty()) throw std::runtime_error("body ends inside a line: [" + text_ + "]");
        return std::nullopt;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      std::string bytes = connection_.read_some(std::max(left, milliseconds(0)));
      if (bytes.empty()) {
        if (connection_.closed_by_peer(milliseconds(0))) {
          throw std::runtime_error("connection closed inside the body");
        }
        if (Clock::now() >= deadline) {
          throw std::runtime_error("no whole line within " + std::to_string(limit.count()) +
                                   " ms; have [" + text_.substr(0, 200) + "]");
        }
        continue;
      }
      raw_ += bytes;
      decode();
    }
  }

 private:
  // Moves chunk data from raw_ to text_ as far as the framing has arrived.
  void decode() {
    for (;;) {
      if (chunk_left_ > 0) {
        const std::size_t take = std::min(chunk_left_, raw_.size());
        text_.append(raw_, 0, take);
        raw_.erase(0, take);
        chunk_left_ -= take;
        if (chunk_left_ > 0) return;
        crlf_due_ = true;
      }
      if (crlf_due_) {
        if (raw_.size() < 2) return;
        if (raw_.compare(0, 2, "\r\n") != 0) {
          throw std::runtime_error("chunk not ended by CR LF: [" + raw_.substr(0, 40) + "]");
        }
        raw_.erase(0, 2);
        crlf_due_ = false;
        if (last_chunk_) {
          ended_ = true;
          return;
        }
      }
      const std::size_t line_end = raw_.find("\r\n");
      if (line_end == std::string::npos) return;
      chunk_left_ = std::stoul(raw_.substr(0, line_end), nullptr, 16);
      raw_.erase(0, line_end + 2);
      if (chunk_left_ == 0) {  // the last chunk, then the empty line (no trailers)
        last_chunk_ = true;
        crlf_due_ = true;
      }
    }
  }

  Connection& connection_;
  std::string raw_;          // received, framing not yet taken off
  std::string text_;         // body bytes not yet handed out as lines
  std::size_t scanned_ = 0;  // text_ holds no "\n" before this
  std::size_t chunk_left_ = 0;
  bool crlf_due_ = false;
  bool last_chunk_ = false;
  bool ended_ = false;
};

struct Streamed {
  HttpReply head;
  std::vector<std::string> lines;  // without their "\n"
};

Streamed read_streamed(Connection& connection) {
  Streamed reply{final_head(connection), {}};
  LineReader reader(connection);
  while (auto line = reader.next()) reply.lines.push_back(std::move(*line));
  return reply;
}

Streamed stream(std::string_view text) {
  Connection connection;
  connection.send(request_text("POST", "/execute", command_body(text), kLive));
  return read_streamed(connection);
}

// What a streamed body says: each stream's data joined, and the last line.
struct LiveText {
  std::string out;
  std::string err;
  std::string last;
};

// Every line but the last must be {"stream":"stdout"|"stderr","data":TEXT}.
LiveText join_lines(const std::vector<std::string>& lines) {
  LiveText text;
  if (lines.empty()) {
    ADD_FAILURE() << "no lines at all";
    return text;
  }
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    boost::system::error_code ec;
    boost::json::value value = boost::json::parse(lines[i], ec);
    std::vector<std::string> names;
    if (!ec && value.is_object()) {
      for (const auto& member : value.as_object()) names.emplace_back(member.key());
    }
    if (names != std::vector<std::string>{"stream", "data"} ||
        !value.as_object().at("data").is_string()) {
      ADD_FAILURE() << "line " << i << " is not a stream line: [" << lines[i] << "]";
      continue;
    }
    const boost::json::object& line = value.as_object();
    const boost::json::string& data = line.at("data").as_string();
    if (line.at("stream") == "stdout") {
      text.out.append(data.data(), data.size());
    } else if (line.at("stream") == "stderr") {
      text.err.append(data.data(), data.size());
    } else {
      ADD_FAILURE() << "line " << i << " names another stream: [" << lines[i] << "]";
    }
  }
  text.last = lines.back();
  return text;
}

// The fake's record of SIGTERM: the pids that took it and when.
struct TermRecord {
  std::vector<pid_t> pids;
  std::vector<double> times;
};

TermRecord wait_for_terms(const FakeCall& call, std::size_t count, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    TermRecord record;
    std::istringstream lines(call_file(call, "term"));
    for (long pid = 0; lines >> pid;) {
      double time = 0;
      lines >> time;
      record.pids.push_back(static_cast<pid_t>(pid));
      record.times.push_back(time);
    }
    if (record.pids.size() >= count || Clock::now() >= deadline) return record;
    std::this_thread::sleep_for(20ms);
  }
}

void wait_until_gone(pid_t pid) {
  EXPECT_TRUE(wait_until([&] { return !process_running(pid); }, kSettle))
      << "pid " << pid << " still runs";
}

class LiveOutputTest : public ::testing::Test {
 protected:
  Service service_{with_origin()};
};

TEST_F(LiveOutputTest, OnlyTheNdjsonAcceptValueStreamsAndTheConnectionStaysUsable) {
  struct Case {
    const char* what;
    Headers accept;
    bool live;
  };
  const Case cases[] = {
      {"no Accept", {}, false},
      {"JSON", {{"Accept", "application/json"}}, false},
      {"anything", {{"Accept", "*/*"}}, false},
      {"a longer type that begins alike", {{"Accept", "application/x-ndjson-seq"}}, false},
      {"NDJSON declared not acceptable", {{"Accept", "application/x-ndjson; q=0.0"}}, false},
      {"NDJSON", {{"Accept", kNdjson}}, true},
      {"NDJSON in capitals", {{"Accept", "APPLICATION/X-NDJSON"}}, true},
      {"NDJSON in a list, with a parameter",
       {{"Accept", "text/html, application/x-ndjson;q=0.9"}}, true},
      {"NDJSON in a second Accept field",
       {{"Accept", "application/json"}, {"Accept", kNdjson}}, true},
      {"JSON weighs more", {{"Accept", "application/json, application/x-ndjson;q=0.1"}}, false},
      {"anything weighs more", {{"Accept", "application/x-ndjson;q=0.5, */*;q=0.8"}}, false},
      {"NDJSON weighs more", {{"Accept", "application/json;q=0.5, application/x-ndjson"}}, true},
      {"a quoted comma is no list separator",
       {{"Accept", R"(application/json;v="1,application/x-ndjson")"}}, false},
      {"whole again after a stream", {}, false},
  };
  const std::string whole_body =
      R"({"success":true,"stdout":"hi","stderr":"","type":"success",)"
      R"("message":"Comando ejecutado correctamente.","returncode":0})";
  const std::vector<std::string> live_lines = {R"({"stream":"stdout","data":"hi"})",
                                               last_line(Outcome::kSuccess)};
  // All on one keep-alive connection: a streamed reply must end cleanly for
  // the next one to be read.
  Connection connection;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Headers headers = {{"Content-Type", "application/json"}, {"Origin", kOrigin}};
    headers.insert(headers.end(), c.accept.begin(), c.accept.end());
    ASSERT_TRUE(connection.send(
        request_text("POST", "/execute", command_body("docker stdout hi"), headers)));
    HttpReply head;
    if (c.live) {
      Streamed reply = read_streamed(connection);
      EXPECT_TRUE(is_live_head(reply.head));
      EXPECT_EQ(reply.lines, live_lines);
      head = reply.head;
    } else {
      head = connection.read_reply();
      EXPECT_EQ(head.status, 200);
      EXPECT_TRUE(is_whole_reply(head));
      EXPECT_EQ(head.body, whole_body);
    }
    EXPECT_EQ(head.header("Access-Control-Allow-Origin"), kOrigin);
    EXPECT_EQ(head.header("Access-Control-Allow-Credentials"), "true");
  }
  EXPECT_EQ(fake_calls().size(), std::size(cases));
}

TEST_F(LiveOutputTest, RefusalsFailuresAndLoginsStayWholeReplies) {
  enum Expect { kExact, kErrorRecord, kDetail };
  struct Case {
    const char* what;
    const char* target;
    std::string body;
    Headers extra;
    int status;
    Expect expect;
    std::string reply;  // for kExact
    std::size_t docker_calls;
  };
  const Case cases[] = {
      {"no command", "/execute", "{}", {}, 400, kExact,
       R"({"error":"No se recibió un comando"})", 0},
      {"not docker", "/execute", command_body("ls -la"), {}, 403, kExact,
       R"({"error":"Solo se permiten comandos Docker"})", 0},
      {"words that cannot be split", "/execute", command_body("docker stdout 'x"), {}, 500,
       kErrorRecord, "", 0},
      {"body not an object", "/execute", "[1]", {}, 500, kDetail, "", 0},
      {"command not a text", "/execute", R"({"textoComando":5})", {}, 500, kDetail, "", 0},
      {"foreign origin", "/execute", command_body("docker stdout x"),
       {{"Origin", "http://evil.test"}}, 403, kDetail, "", 0},
      {"login", "/docker-login", R"({"username":"alice","password":"pw"})", {}, 200, kExact,
       R"({"success":true,"type":"success","message":"Login en Docker Hub Exitoso.",)"
       R"("stdout":"Login Succeeded\n","stderr":"","returncode":0})",
       1},
      {"login without a password", "/docker-login", R"({"username":"alice"})", {}, 400, kExact,
       R"({"success":false,"type":"error","message":"Username y password son obligatorios"})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_fake_log();
    Headers headers = kLive;
    headers.insert(headers.end(), c.extra.begin(), c.extra.end());
    HttpReply reply = http("POST", c.target, c.body, headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_TRUE(is_whole_reply(reply));
    switch (c.expect) {
      case kExact:
        EXPECT_EQ(reply.body, c.reply);
        break;
      case kErrorRecord:
        EXPECT_EQ(member_names(reply), std::vector<std::string>{"error"}) << reply.body;
        break;
      case kDetail:
        EXPECT_TRUE(is_detail_reply(reply, c.status));
        break;
    }
    EXPECT_EQ(fake_calls().size(), c.docker_calls);
  }
}

TEST(LiveOutputWithoutDocker, DockerThatCannotStartIsAWholeErrorRecord) {
  const PathWithoutDocker no_docker;
  const Service service(no_docker.service_options());
  HttpReply reply = http("POST", "/execute", command_body("docker stdout x"), kLive);
  EXPECT_TRUE(is_error_record(reply, 500));
  EXPECT_TRUE(is_whole_reply(reply));
}

TEST_F(LiveOutputTest, StreamedTextAndOutcomeAgreeWithTheWholeReply) {
  struct Case {
    const char* command;
    std::string out;
    std::string err;
    std::string last;
  };
  const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD
  const Case cases[] = {
      {"docker echo-args", "", "", last_line(Outcome::kNoOutput)},
      {"docker stdout hello", "hello", "", last_line(Outcome::kSuccess)},
      {"docker stderr careful", "", "careful", last_line(Outcome::kWarning)},
      {"docker both out err", "out", "err", last_line(Outcome::kWarning)},
      {"docker exit 3", "", "", last_line(Outcome::kError, 3)},
      {"docker login -u wrong", "",
       "Error response from daemon: unauthorized: incorrect username or password\n",
       last_line(Outcome::kError, 1)},
      {"docker signal TERM", "", "", last_line(Outcome::kError, -15)},
      {"docker signal KILL", "", "", last_line(Outcome::kError, -9)},
      {"docker invalid-utf8", "ok " + kBad + kBad + " end " + kBad + "!", "",
       last_line(Outcome::kSuccess)},
      // UTF-8 sequences cut between writes: a 2-byte letter, the start of a
      // 3-byte one that the next write does not complete, a 4-byte emoji cut
      // 3+1, and a start left over at the very end.
      {R"(docker pieces 0.3 'out:x\xc3' 'out:\xb3 \xe2\x82' 'out:! \xf0\x9f\x98')"
       R"( 'out:\x80 end\xe2')",
       "x\xC3\xB3 " + kBad + "! \xF0\x9F\x98\x80 end" + kBad, "", last_line(Outcome::kSuccess)},
      // CRs at the ends of writes on both streams: a CR LF pair cut in two on
      // each, and a lone CR followed by a letter in the next write.
      {R"(docker pieces 0.3 'out:a\r' 'err:w\r' 'out:b\r' 'err:\nv' 'out:\n')", "a\nb\n", "w\nv",
       last_line(Outcome::kWarning)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    HttpReply whole = post_json("/execute", command_body(c.command));
    ASSERT_EQ(whole.status, 200) << whole.body;
    boost::json::object record = json_object(whole);
    Streamed live = stream(c.command);
    EXPECT_TRUE(is_live_head(live.head));
    LiveText text = join_lines(live.lines);
    EXPECT_EQ(text.out, c.out);
    EXPECT_EQ(text.err, c.err);
    EXPECT_EQ(text.last, c.last);
    EXPECT_EQ(record.at("stdout"), boost::json::value(text.out));
    EXPECT_EQ(record.at("stderr"), boost::json::value(text.err));
    EXPECT_EQ(last_line_of(record), text.last);
  }
}

TEST_F(LiveOutputTest, LinesArriveWhileTheCommandRuns) {
  Connection connection;
  connection.send(request_text(
      "POST", "/execute", command_body(R"(docker pieces 1 'out:first\n' 'err:second\n')"), kLive));
  ASSERT_TRUE(is_live_head(final_head(connection)));
  LineReader reader(connection);
  EXPECT_EQ(reader.next(), R"({"stream":"stdout","data":"first\n"})");
  const double first_seen = epoch_now();
  EXPECT_EQ(reader.next(), R"({"stream":"stderr","data":"second\n"})");
  EXPECT_EQ(reader.next(), last_line(Outcome::kWarning));
  EXPECT_EQ(reader.next(), std::nullopt);

  std::vector<FakeCall> calls = fake_calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_GT(calls[0].end, 0);
  EXPECT_LT(first_seen, calls[0].end)
      << "the first line came " << first_seen - calls[0].end << " s after docker ended";
}

TEST_F(LiveOutputTest, ClientLeavingMidStreamEndsTheCommandsGroupAndFreesTheSlot) {
  struct Case {
    const char* what;
    const char* command;
  };
  const Case cases[] = {
      {"docker quiet", "docker until-term"},
      {"docker writing without end", "docker until-term flood"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_fake_log();
    double left_at = 0;
    {
      Connection connection;
      connection.send(request_text("POST", "/execute", command_body(c.command), kLive));
      ASSERT_TRUE(is_live_head(final_head(connection)));
      LineReader reader(connection);
      std::optional<std::string> first = reader.next();
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(first->rfind(R"({"stream":"stdout","data":"started\n)", 0), 0u) << *first;
      left_at = epoch_now();
    }
    const FakeCall call = wait_for_fake_calls(1).front();
    // Asked for at once, the next command runs once the left one has ended.
    HttpReply next = post_json("/execute", command_body("docker stdout next"));
    EXPECT_EQ(json_object(next).at("stdout"), "next") << next.body;

    // SIGTERM, not the later SIGKILL, reached docker and its helper alike.
    TermRecord terms = wait_for_terms(call, 2, kSettle);
    ASSERT_EQ(terms.pids.size(), 2u) << "SIGTERM taken by: [" << call_file(call, "term") << "]";
    EXPECT_NE(std::find(terms.pids.begin(), terms.pids.end(), call.pid), terms.pids.end());
    for (double time : terms.times) {
      EXPECT_LT(time - left_at, 3.0)
          << "SIGTERM came " << time - left_at << " s after the client left";
    }
    wait_until_gone(call.pid);
    std::vector<FakeCall> calls = fake_calls();
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_GT(calls[0].end, 0);
    EXPECT_GE(calls[1].start, calls[0].end) << "the next command overlapped the ended one";
  }
}

TEST_F(LiveOutputTest, AStreamingCommandHoldsTheSlotUntilItEnds) {
  Connection live;
  live.send(request_text("POST", "/execute",
                         command_body(R"(docker pieces 1 'out:a\n' 'out:b\n')"), kLive));
  ASSERT_TRUE(is_live_head(final_head(live)));
  LineReader reader(live);
  EXPECT_EQ(reader.next(), R"({"stream":"stdout","data":"a\n"})");

  Connection waiting;
  waiting.send(request_text("POST", "/execute", command_body("docker stdout second"),
                            {{"Content-Type", "application/json"}}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fake_calls().size(), 1u) << "a second docker started while the stream ran";

  EXPECT_EQ(reader.next(), R"({"stream":"stdout","data":"b\n"})");
  EXPECT_EQ(reader.next(), last_line(Outcome::kSuccess));
  EXPECT_EQ(reader.next(), std::nullopt);
  HttpReply second = waiting.read_reply(kLineLimit);
  EXPECT_EQ(json_object(second).at("stdout"), "second") << second.body;

  std::vector<FakeCall> calls = fake_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_GE(calls[1].start, calls[0].end) << "the second command overlapped the stream";
}

// Far more than the 64 MiB bound on collected output, through a client that
// at first reads nothing.
TEST(LiveOutputBackPressure, SlowReaderHoldsDockerBackAndMemoryStaysSmall) {
  constexpr int kFloodMiB = 200;
  // Growth of the peak resident set over the service's own after a first
  // stream (some 55 MiB under the sanitizers, a few MiB without): far below
  // what keeping the output, or most of it, would take.
  constexpr long kGrowthBoundKiB = 32 * 1024;
  Service::Options options;
  // The sanitizer's quarantine keeps freed memory resident on purpose; kept
  // small, what remains is the service's own use.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env = {"ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                 ":quarantine_size_mb=1"};
  Service service(options);
  ASSERT_EQ(stream("docker stdout warm").lines.size(), 2u);
  const long baseline = peak_rss_kib(service.pid());
  clear_fake_log();

  Connection connection;
  connection.send(request_text("POST", "/execute",
                               command_body("docker flood " + std::to_string(kFloodMiB)), kLive));
  ASSERT_TRUE(is_live_head(final_head(connection)));
  const FakeCall call = wait_for_fake_calls(1).front();

  // Docker's progress stops while nothing is read.
  std::string progress;
  auto unchanged_since = Clock::now();
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() - unchanged_since < 2s && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    std::string now = call_file(call, "progress");
    if (now != progress) {
      progress = now;
      unchanged_since = Clock::now();
    }
  }
  const int written_mib = progress.empty() ? 0 : std::stoi(progress);
  EXPECT_LT(written_mib, 64) << "docker went on writing with nobody reading";
  EXPECT_TRUE(process_running(call.pid)) << "docker ended with nobody reading";
  EXPECT_LT(peak_rss_kib(service.pid()) - baseline, kGrowthBoundKiB) << "baseline " << baseline;

  // Reading again, everything arrives.
  LineReader reader(connection);
  const std::string prefix = R"({"stream":"stdout","data":")";
  std::size_t received = 0;
  std::string last;
  while (std::optional<std::string> line = reader.next()) {
    if (!last.empty()) ADD_FAILURE() << "a line after [" << last << "]";
    if (line->rfind(prefix, 0) != 0) {
      last = *line;
      continue;
    }
    ASSERT_TRUE(line->ends_with("\"}")) << line->substr(0, 100);
    const auto data_begin = line->begin() + static_cast<std::ptrdiff_t>(prefix.size());
    const auto data_end = line->end() - 2;
    ASSERT_TRUE(std::all_of(data_begin, data_end, [](char ch) { return ch == 'x'; }));
    received += static_cast<std::size_t>(data_end - data_begin);
  }
  EXPECT_EQ(received, kFloodMiB * kMiB);
  EXPECT_EQ(last, last_line(Outcome::kSuccess));
  EXPECT_EQ(call_file(call, "progress"), std::to_string(kFloodMiB) + "\n");
  EXPECT_LT(peak_rss_kib(service.pid()) - baseline, kGrowthBoundKiB) << "baseline " << baseline;
}

// The grace after docker's end bounds the wait for pipes nothing writes to
// any more, not a slow reader: what docker left in its pipe still arrives
// when the reader is slow to take it.
TEST(LiveOutputBackPressure, OutputLeftInThePipeReachesAReaderSlowerThanTheGrace) {
  Service service;
  // About what the pipe and the socket's buffers hold together: docker
  // can write it all and end while the service still has the tail to send.
  constexpr int kFloodMiB = 4;
  Connection connection;
  connection.send(request_text("POST", "/execute",
                               command_body("docker flood " + std::to_string(kFloodMiB)), kLive));
  ASSERT_TRUE(is_live_head(final_head(connection)));
  const FakeCall call = wait_for_fake_calls(1).front();
  // Where the buffers hold less, docker is still writing; the reader then
  // just starts later.
  wait_until([&] { return !process_running(call.pid); }, 5s);
  std::this_thread::sleep_for(3s);  // past the 2 s grace

  LineReader reader(connection);
  const std::string prefix = R"({"stream":"stdout","data":")";
  std::size_t received = 0;
  std::string last;
  while (std::optional<std::string> line = reader.next()) {
    if (line->rfind(prefix, 0) != 0) {
      last = *line;
      continue;
    }
    received += line->size() - prefix.size() - 2;
  }
  EXPECT_EQ(received, kFloodMiB * kMiB);
  EXPECT_EQ(last, last_line(Outcome::kSuccess));
}

// HTTP/1.0 has no chunked transfer coding: a 1.0 client would read the chunk
// sizes as part of the text. The body is the lines as they are, ended by the
// close of the connection.
TEST_F(LiveOutputTest, Http10ClientGetsTheLinesWithoutChunkFraming) {
  const std::string body = command_body("docker stdout hi");
  Connection connection;
  connection.send("POST /execute HTTP/1.0\r\nContent-Type: application/json\r\nAccept: " +
                  std::string(kNdjson) + "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
  HttpReply head = final_head(connection);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), kNdjson);
  EXPECT_FALSE(head.has_header("Transfer-Encoding")) << head.header("Transfer-Encoding");
  std::string received;
  const auto deadline = Clock::now() + kLineLimit;
  while (!connection.closed_by_peer(milliseconds(0)) && Clock::now() < deadline) {
    received += connection.read_some(100ms);
  }
  EXPECT_EQ(received, std::string(R"({"stream":"stdout","data":"hi"})") + "\n" +
                          last_line(Outcome::kSuccess) + "\n");
}

}  // namespace
}  // namespace nimbrel::e2e
