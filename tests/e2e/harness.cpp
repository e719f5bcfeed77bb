#include "harness.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace nimbrel::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kListenLimit{10000};
constexpr milliseconds kTermGrace{3000};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }
[[noreturn]] void fail_errno(const std::string& what) {
  fail(what + ": " + std::strerror(errno));
}

std::string make_temp_dir(const char* stem) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail_errno("mkdtemp " + pattern);
  return pattern;
}

// Owns the fake docker's log directory for the life of the test process.
struct FakeLogDir {
  std::string path = make_temp_dir("nimbrel-fake-log");
  ~FakeLogDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

bool name_is(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry[name.size()] == '=' &&
         std::string_view(entry).substr(0, name.size()) == name;
}

// The environment for the service: the test's own, with PATH and the fake
// log's directory set and the extra entries on top.
std::vector<std::string> service_environment(const Service::Options& options) {
  std::string path = options.path;
  if (path.empty()) {
    const char* own = std::getenv("PATH");
    path = own ? own : "/usr/bin:/bin";
    if (options.fake_docker_first_on_path) path = std::string(NIMBREL_FAKE_DOCKER_DIR) + ":" + path;
  }
  std::vector<std::string> set = {"PATH=" + path, "NIMBREL_FAKE_LOG=" + fake_log_dir()};
  set.insert(set.end(), options.env.begin(), options.env.end());

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = std::any_of(set.begin(), set.end(), [&](const std::string& s) {
      return name_is(entry, s.substr(0, s.find('=')));
    });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  return env;
}

// Ends whatever the fake docker left running: its group when the service gave
// it one, and the process it was asked to leave behind.
void end_fake_leftovers(pid_t service_pid) {
  for (const FakeCall& call : fake_calls()) {
    if (call.child > 0 && process_running(call.child)) ::kill(call.child, SIGKILL);
    bool own_group = call.pgid == call.pid || call.pgid == service_pid;
    if (own_group && call.pgid > 1 && call.pgid != ::getpgrp()) ::kill(-call.pgid, SIGKILL);
  }
}

// The environment entries and launch of the service for `options`.
support::Launch launch_for(const Service::Options& options, const std::string& dir) {
  support::Launch launch;
  launch.binary = NIMBREL_BINARY;
  launch.args = options.args;
  launch.env = service_environment(options);
  launch.work_dir = dir;
  launch.odd_inheritance = options.odd_inheritance;
  launch.blocked_signals = options.blocked_signals;
  launch.ignored_signals = options.ignored_signals;
  launch.descriptor_limit = options.descriptor_limit;
  launch.run_as = options.run_as;
  launch.without_netlink = options.without_netlink;
  launch.stdout_fd = options.stdout_fd;
  // A service of another user must still be able to record the fake docker's calls.
  if (options.run_as) {
    std::filesystem::permissions(fake_log_dir(),
                                 std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  }
  return launch;
}

}  // namespace

std::vector<HttpReply> post_all_in_order(
    const std::vector<std::pair<std::string, std::string>>& requests, milliseconds stagger) {
  std::vector<Connection> connections;
  for (const auto& [target, json] : requests) {
    if (!connections.empty()) std::this_thread::sleep_for(stagger);
    connections.emplace_back();
    connections.back().send(request_text("POST", target, json,
                                         {{"Content-Type", "application/json"}}));
  }
  std::vector<HttpReply> replies;
  for (auto& connection : connections) {
    HttpReply reply;
    do {
      reply = connection.read_reply();
    } while (reply.status < 200);
    replies.push_back(std::move(reply));
  }
  return replies;
}

std::string command_body(std::string_view text) {
  return boost::json::serialize(boost::json::object{{"textoComando", text}});
}

boost::json::object json_object(const HttpReply& reply) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(reply.body, ec);
  if (ec) fail("reply body is not JSON (" + ec.message() + "): [" + reply.body + "]");
  if (!value.is_object()) fail("reply body is not a JSON object: [" + reply.body + "]");
  return std::move(value.as_object());
}

std::vector<std::string> member_names(const HttpReply& reply) {
  std::vector<std::string> names;
  for (const auto& member : json_object(reply)) names.emplace_back(member.key());
  return names;
}

::testing::AssertionResult is_detail_reply(const HttpReply& reply, int status) {
  auto failure = [&]() {
    return ::testing::AssertionFailure() << "status " << reply.status << ", Content-Type ["
                                         << reply.header("Content-Type") << "], body ["
                                         << reply.body << "]; wanted " << status
                                         << " with {\"detail\": text}";
  };
  if (reply.status != status) return failure();
  if (reply.header("Content-Type").rfind("application/json", 0) != 0) return failure();
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(reply.body, ec);
  if (ec || !value.is_object() || value.as_object().size() != 1) return failure();
  const boost::json::value* detail = value.as_object().if_contains("detail");
  if (detail == nullptr || !detail->is_string() || detail->as_string().empty()) return failure();
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult is_error_record(const HttpReply& reply, int status) {
  auto failure = [&]() {
    return ::testing::AssertionFailure()
           << "status " << reply.status << ", body [" << reply.body.substr(0, 300) << "]; wanted "
           << status << R"( with {"error": text})";
  };
  if (reply.status != status) return failure();
  try {
    if (member_names(reply) != std::vector<std::string>{"error"}) return failure();
    const boost::json::object body = json_object(reply);
    const boost::json::value& error = body.at("error");
    if (!error.is_string() || error.as_string().empty()) return failure();
  } catch (const std::exception&) {
    return failure();
  }
  return ::testing::AssertionSuccess();
}

Service::Options with_origin() {
  Service::Options options;
  options.args = {"--allow-origin", kOrigin};
  return options;
}

PathWithoutDocker::PathWithoutDocker(bool unexecutable_docker)
    : dir_(make_temp_dir("nimbrel-no-docker")) {
  if (unexecutable_docker) {
    std::ofstream(dir_ + "/docker") << "#!/bin/sh\nexit 0\n";
    if (::chmod((dir_ + "/docker").c_str(), 0644) != 0) fail_errno("chmod " + dir_ + "/docker");
  }
}

PathWithoutDocker::~PathWithoutDocker() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

Service::Options PathWithoutDocker::service_options() const {
  Service::Options options;
  options.path = dir_;
  return options;
}

bool process_running(pid_t pid) {
  std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
  std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

// ---- Service --------------------------------------------------------------

Service::Service() : Service(Options{}) {}

Service::Service(Options options) : work_dir_(make_temp_dir("nimbrel-e2e")) {
  clear_fake_log();
  try {
    process_ = std::make_unique<support::ServiceProcess>(launch_for(options, work_dir_));
    process_->wait_listening(kListenLimit);
  } catch (...) {
    stop();
    throw;
  }
}

Service::~Service() { stop(); }

void Service::stop() {
  if (process_ && !process_->reaped()) process_->stop(kTermGrace);
  if (process_) end_fake_leftovers(process_->pid());
  if (::testing::Test::HasFailure() && process_) {
    std::cerr << "---- nimbrel stdout ----\n"
              << stdout_text() << "\n---- nimbrel stderr ----\n"
              << stderr_text() << "\n------------------------\n";
  }
  std::error_code ignored;
  fs::remove_all(work_dir_, ignored);
}

std::string Service::stdout_text() const { return process_->stdout_text(); }
std::string Service::stderr_text() const { return process_->stderr_text(); }

std::vector<std::string> Service::stdout_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(stdout_text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int Service::wait_exit(milliseconds limit) {
  if (process_->reaped()) fail("wait_exit: the service has already been reaped");
  auto status = process_->wait_for(limit);
  if (!status) fail("nimbrel still runs after " + std::to_string(limit.count()) + " ms");
  return *status;
}

ExitedRun run_to_exit(const std::vector<std::string>& args, milliseconds limit) {
  std::string dir = make_temp_dir("nimbrel-e2e-run");
  Service::Options options;
  options.args = args;
  ExitedRun run;
  std::optional<int> status;
  {
    support::ServiceProcess process(launch_for(options, dir));
    status = process.wait_for(limit);
    run.status = status ? *status : process.stop(kTermGrace);
    run.out = process.stdout_text();
    run.err = process.stderr_text();
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (!status) {
    fail("nimbrel did not end within " + std::to_string(limit.count()) +
         " ms; its stderr: [" + run.err + "]");
  }
  return run;
}

// ---- fake docker's log ----------------------------------------------------

std::string fake_log_dir() {
  static FakeLogDir dir;
  return dir.path;
}

void clear_fake_log() {
  for (const auto& entry : fs::directory_iterator(fake_log_dir())) fs::remove_all(entry.path());
}

std::vector<FakeCall> fake_calls() {
  std::vector<FakeCall> calls;
  auto number = [](const std::string& text) { return text.empty() ? 0.0 : std::stod(text); };
  auto id = [](const std::string& text) {
    return text.empty() ? pid_t{0} : static_cast<pid_t>(std::stol(text));
  };
  for (const auto& entry : fs::directory_iterator(fake_log_dir())) {
    const fs::path& dir = entry.path();
    if (dir.filename().string().rfind("call.", 0) != 0) continue;
    FakeCall call;
    std::string argv = file_text(dir / "argv");
    for (std::size_t pos = 0; pos < argv.size();) {
      std::size_t end = argv.find('\0', pos);
      if (end == std::string::npos) end = argv.size();
      call.args.push_back(argv.substr(pos, end - pos));
      pos = end + 1;
    }
    call.stdin_bytes = file_text(dir / "stdin");
    call.stdin_source = file_text(dir / "stdin-source");
    if (!call.stdin_source.empty() && call.stdin_source.back() == '\n') call.stdin_source.pop_back();
    call.start = number(file_text(dir / "start"));
    call.end = number(file_text(dir / "end"));
    call.pid = id(file_text(dir / "pid"));
    call.pgid = id(file_text(dir / "pgid"));
    std::istringstream signals(file_text(dir / "signals"));
    for (std::string key, mask; signals >> key >> mask;) {
      auto standard = static_cast<std::uint32_t>(std::stoull(mask, nullptr, 16) & 0x7fffffffu);
      (key == "SigBlk:" ? call.blocked_signals : call.ignored_signals) = standard;
    }
    call.child = id(file_text(dir / "child"));
    calls.push_back(std::move(call));
  }
  std::sort(calls.begin(), calls.end(),
            [](const FakeCall& a, const FakeCall& b) { return a.start < b.start; });
  return calls;
}

std::vector<FakeCall> wait_for_fake_calls(std::size_t count, milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    std::size_t running = 0;
    for (const auto& entry : fs::directory_iterator(fake_log_dir())) {
      if (fs::exists(entry.path() / "running")) ++running;
    }
    if (running >= count) return fake_calls();
    if (Clock::now() >= deadline) {
      fail("the fake docker was started " + std::to_string(running) + " times, not " +
           std::to_string(count) + ", within " + std::to_string(limit.count()) + " ms");
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
}

}  // namespace nimbrel::e2e
