#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cctype>
#include <cerrno>
#include <cstdint>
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

constexpr std::uint16_t kPort = 5001;
constexpr milliseconds kListenLimit{10000};
constexpr milliseconds kTermGrace{3000};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }
[[noreturn]] void fail_errno(const std::string& what) {
  fail(what + ": " + std::strerror(errno));
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Exit status as the service reports it for docker: code, or negated signal.
int decode_wait_status(int status) {
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

int connect_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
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

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A system-call filter that makes socket(AF_NETLINK, ...) fail with
// EAFNOSUPPORT and allows everything else.
struct NetlinkDenial {
  sock_filter code[8] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
  };
};

// Starts the binary in `dir` with stdin from an empty file and stdout/stderr
// to files there, in a process group of its own, killed if the test dies.
pid_t spawn_service(const std::vector<std::string>& args, const Service::Options& options,
                    const std::string& dir) {
  std::vector<std::string> argv_strings = {NIMBREL_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = service_environment(options);
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_strings);
  std::string in_path = dir + "/service.stdin";
  std::string out_path = dir + "/service.stdout";
  std::string err_path = dir + "/service.stderr";
  std::ofstream(in_path).close();
  const bool odd = options.odd_inheritance;
  const std::optional<rlimit> descriptor_limit = options.descriptor_limit;
  const std::optional<uid_t> run_as = options.run_as;
  const bool without_netlink = options.without_netlink;
  NetlinkDenial denial;
  const sock_fprog denial_program{8, denial.code};
  if (run_as) fs::permissions(fake_log_dir(), fs::perms::all | fs::perms::sticky_bit);
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) fail_errno("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    int in = ::open(in_path.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0 || ::chdir(dir.c_str()) != 0) {
      ::_exit(126);
    }
    if (descriptor_limit && ::setrlimit(RLIMIT_NOFILE, &*descriptor_limit) != 0) ::_exit(126);
    if (odd) {
      int stray = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
      if (stray < 0 || ::dup2(stray, kStrayFd) < 0) ::_exit(126);
    }
    if (run_as && (::setgroups(0, nullptr) != 0 || ::setresgid(*run_as, *run_as, *run_as) != 0 ||
                   ::setresuid(*run_as, *run_as, *run_as) != 0)) {
      ::_exit(126);
    }
    // A change of user clears the parent-death signal.
    if (run_as && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) ::_exit(126);
    if (without_netlink && (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &denial_program) != 0)) {
      ::_exit(126);
    }
    sigset_t mask;
    ::sigemptyset(&mask);
    if (odd) ::sigaddset(&mask, SIGUSR1);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    ::signal(SIGPIPE, odd ? SIG_IGN : SIG_DFL);
    if (odd) ::signal(SIGINT, SIG_IGN);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// waitpid with a bound; the decoded status, or nullopt when still running.
std::optional<int> wait_for(pid_t pid, milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode_wait_status(status);
    if (r < 0 && errno != EINTR) fail_errno("waitpid");
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

int stop_process(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (auto status = wait_for(pid, kTermGrace)) return *status;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return decode_wait_status(status);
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

struct ParsedHead {
  int status = 0;
  Headers headers;
};

ParsedHead parse_head(std::string_view head) {
  ParsedHead parsed;
  std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  if (status_line.substr(0, 5) != "HTTP/" || status_line.size() < 12) {
    fail("not an HTTP status line: " + std::string(status_line));
  }
  parsed.status = std::stoi(std::string(status_line.substr(9, 3)));
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    parsed.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return parsed;
}

}  // namespace

// ---- HttpReply ------------------------------------------------------------

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

bool HttpReply::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

// ---- Connection -----------------------------------------------------------

Connection::Connection() : fd_(connect_loopback()) {
  if (fd_ < 0) fail_errno("connect to 127.0.0.1:5001");
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

bool Connection::send(std::string_view bytes) {
  auto deadline = Clock::now() + kReplyLimit;
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) return false;
      if (errno != EAGAIN) fail_errno("send");
      // The peer does not read: wait for room, but not forever.
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) == 0) {
        fail("the service stopped reading; " + std::to_string(bytes.size()) + " bytes unsent");
      }
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Connection::fill(Clock::time_point deadline) {
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, remaining_ms(deadline));
  if (ready < 0 && errno != EINTR) fail_errno("poll");
  if (ready <= 0) fail("no complete reply in time; received so far: [" + buffer_ + "]");
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n < 0 && errno == ECONNRESET) return false;
  if (n < 0) fail_errno("recv");
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return n > 0;
}

HttpReply Connection::read_reply(milliseconds limit) {
  auto deadline = Clock::now() + limit;
  auto need = [&](std::size_t size) {
    while (buffer_.size() < size) {
      if (!fill(deadline)) fail("connection closed inside a reply: [" + buffer_ + "]");
    }
  };
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) fail("connection closed before a reply; received: [" + buffer_ + "]");
  }
  ParsedHead head = parse_head(std::string_view(buffer_).substr(0, head_end));
  HttpReply reply{head.status, std::move(head.headers), {}};
  std::size_t pos = head_end + 4;

  if (reply.status / 100 == 1 || reply.status == 204 || reply.status == 304) {
    buffer_.erase(0, pos);
    return reply;
  }
  if (iequals(reply.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::size_t line_end;
      while ((line_end = buffer_.find("\r\n", pos)) == std::string::npos) need(buffer_.size() + 1);
      std::size_t size = std::stoul(buffer_.substr(pos, line_end - pos), nullptr, 16);
      pos = line_end + 2;
      if (size == 0) {
        // Trailers, if any, end with an empty line.
        std::size_t end;
        while ((end = buffer_.find("\r\n", pos)) == std::string::npos) need(buffer_.size() + 1);
        while (end != pos) {
          pos = end + 2;
          while ((end = buffer_.find("\r\n", pos)) == std::string::npos) need(buffer_.size() + 1);
        }
        pos = end + 2;
        break;
      }
      need(pos + size + 2);
      reply.body.append(buffer_, pos, size);
      pos += size + 2;
    }
  } else if (reply.has_header("Content-Length")) {
    std::size_t size = std::stoul(reply.header("Content-Length"));
    need(pos + size);
    reply.body = buffer_.substr(pos, size);
    pos += size;
  } else {
    while (fill(deadline)) {
    }
    pos = buffer_.size();
    reply.body = buffer_.substr(head_end + 4);
  }
  buffer_.erase(0, pos);
  return reply;
}

HttpReply Connection::request(std::string_view method, std::string_view target,
                              std::string_view body, const Headers& headers) {
  send(request_text(method, target, body, headers));
  for (;;) {
    HttpReply reply = read_reply();
    if (reply.status >= 200) return reply;
  }
}

bool Connection::readable_within(milliseconds limit) {
  if (!buffer_.empty()) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

std::string Connection::read_until_quiet(milliseconds quiet) {
  std::string received = std::exchange(buffer_, {});
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  return received;
}

bool Connection::closed_by_peer(milliseconds limit) {
  if (!buffer_.empty() || !readable_within(limit)) return false;
  char byte;
  ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

HttpReply Connection::read_head(milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) fail("connection closed before a reply; received: [" + buffer_ + "]");
  }
  ParsedHead head = parse_head(std::string_view(buffer_).substr(0, head_end));
  buffer_.erase(0, head_end + 4);
  return HttpReply{head.status, std::move(head.headers), {}};
}

std::string Connection::read_some(milliseconds limit) {
  if (!buffer_.empty()) return std::exchange(buffer_, {});
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (ready < 0 && errno != EINTR) fail_errno("poll");
  if (ready <= 0) return {};
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0 && (errno == ECONNRESET || errno == EAGAIN || errno == EINTR)) return {};
  if (n < 0) fail_errno("recv");
  return std::string(chunk, static_cast<std::size_t>(n));
}

void Connection::half_close() {
  if (::shutdown(fd_, SHUT_WR) != 0) fail_errno("shutdown");
}

void Connection::abort() {
  linger abortive{1, 0};
  if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) != 0) {
    fail_errno("setsockopt SO_LINGER");
  }
  ::close(std::exchange(fd_, -1));
  buffer_.clear();
}

// ---- one-shot requests ----------------------------------------------------

std::string request_text(std::string_view method, std::string_view target, std::string_view body,
                         const Headers& headers) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  text.append("Host: 127.0.0.1:5001\r\n");
  for (const auto& [name, value] : headers) text.append(name).append(": ").append(value).append("\r\n");
  if (!body.empty() || method == "POST") {
    text.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  text.append("\r\n").append(body);
  return text;
}

HttpReply http(std::string_view method, std::string_view target, std::string_view body,
               const Headers& headers) {
  Headers with_close = headers;
  with_close.emplace_back("Connection", "close");
  Connection connection;
  return connection.request(method, target, body, with_close);
}

HttpReply post_json(std::string_view target, std::string_view json, const Headers& headers) {
  Headers with_type = headers;
  with_type.emplace_back("Content-Type", "application/json");
  return http("POST", target, json, with_type);
}

std::string raw_exchange(std::string_view bytes, milliseconds quiet) {
  Connection connection;
  connection.send(bytes);
  return connection.read_until_quiet(quiet);
}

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

bool process_running(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  return state != 'Z' && state != 'X';
}

// ---- Service --------------------------------------------------------------

Service::Service() : Service(Options{}) {}

Service::Service(Options options) {
  work_dir_ = make_temp_dir("nimbrel-e2e");
  stdout_path_ = work_dir_ + "/service.stdout";
  stderr_path_ = work_dir_ + "/service.stderr";
  try {
    start(options);
  } catch (...) {
    stop();
    throw;
  }
}

void Service::start(const Options& options) {
  clear_fake_log();
  pid_ = spawn_service(options.args, options, work_dir_);
  auto deadline = Clock::now() + kListenLimit;
  for (;;) {
    if (auto status = wait_for(pid_, milliseconds(0))) {
      reaped_ = true;
      fail("nimbrel ended with status " + std::to_string(*status) +
           " before listening on 127.0.0.1:5001; its stderr: [" + stderr_text() + "]");
    }
    int fd = connect_loopback();
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    if (Clock::now() >= deadline) {
      fail("nimbrel does not listen on 127.0.0.1:5001 after 10 s; its stderr: [" +
           stderr_text() + "]");
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
}

Service::~Service() { stop(); }

void Service::stop() {
  if (pid_ > 0 && !reaped_) {
    stop_process(pid_);
    reaped_ = true;
  }
  if (pid_ > 0) end_fake_leftovers(pid_);
  if (::testing::Test::HasFailure()) {
    std::cerr << "---- nimbrel stdout ----\n"
              << stdout_text() << "\n---- nimbrel stderr ----\n"
              << stderr_text() << "\n------------------------\n";
  }
  std::error_code ignored;
  fs::remove_all(work_dir_, ignored);
}

std::string Service::stdout_text() const { return read_file(stdout_path_); }
std::string Service::stderr_text() const { return read_file(stderr_path_); }

std::vector<std::string> Service::stdout_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(stdout_text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int Service::wait_exit(milliseconds limit) {
  if (reaped_) fail("wait_exit: the service has already been reaped");
  auto status = wait_for(pid_, limit);
  if (!status) fail("nimbrel still runs after " + std::to_string(limit.count()) + " ms");
  reaped_ = true;
  return *status;
}

ExitedRun run_to_exit(const std::vector<std::string>& args, milliseconds limit) {
  std::string dir = make_temp_dir("nimbrel-e2e-run");
  pid_t pid = spawn_service(args, Service::Options{}, dir);
  ExitedRun run;
  auto status = wait_for(pid, limit);
  run.status = status ? *status : stop_process(pid);
  run.out = read_file(dir + "/service.stdout");
  run.err = read_file(dir + "/service.stderr");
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
    std::string argv = read_file(dir / "argv");
    for (std::size_t pos = 0; pos < argv.size();) {
      std::size_t end = argv.find('\0', pos);
      if (end == std::string::npos) end = argv.size();
      call.args.push_back(argv.substr(pos, end - pos));
      pos = end + 1;
    }
    call.stdin_bytes = read_file(dir / "stdin");
    call.stdin_source = read_file(dir / "stdin-source");
    if (!call.stdin_source.empty() && call.stdin_source.back() == '\n') call.stdin_source.pop_back();
    call.start = number(read_file(dir / "start"));
    call.end = number(read_file(dir / "end"));
    call.pid = id(read_file(dir / "pid"));
    call.pgid = id(read_file(dir / "pgid"));
    std::istringstream signals(read_file(dir / "signals"));
    for (std::string key, mask; signals >> key >> mask;) {
      auto standard = static_cast<std::uint32_t>(std::stoull(mask, nullptr, 16) & 0x7fffffffu);
      (key == "SigBlk:" ? call.blocked_signals : call.ignored_signals) = standard;
    }
    call.child = id(read_file(dir / "child"));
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
