// nimbrel_bench: measures the service next to baselines taken in the same run
// and prints one table of medians and ratios.
//
//   nimbrel_bench [--smoke] [--micro FILE] [--table FILE] [--only PHASE,...] [--service BINARY]
//
// Run it in a network namespace of its own (tests/e2e/in_netns.sh): it starts
// the service on 127.0.0.1:5001 several times, and the client and the bare
// baseline must run next to it. --smoke makes every phase tiny: it only checks
// that everything works. --micro adds the rows of a Google Benchmark JSON
// file; --table also writes the table to FILE; --only runs the named phases
// alone (start_up, round_trip, ..., bodies_unread: the names in Bench::run);
// --service measures another build of the service, for a comparison. Exits 1
// when something does not work (a wrong reply, a service that does not
// start); a missed target is reported in the table, not by the exit status.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bare_spawn.h"
#include "docker_ops/output_text.h"
#include "process/child.h"
#include "process/spawn.h"
#include "http_client.h"
#include "report.h"
#include "sample_text.h"
#include "service_process.h"
#include "socket_owner.h"
#include "stats.h"

extern char** environ;

namespace fs = std::filesystem;

namespace nimbrel::bench {
namespace {

using Clock = std::chrono::steady_clock;
using support::Connection;
using support::HttpReply;
using support::kOrigin;
using support::Memory;
using support::request_text;
using support::ServiceProcess;

// POST /execute with {"textoComando": command}. REQUIRES: `command` needs
// no JSON escaping.
std::string execute_request(std::string_view command) {
  return request_text("POST", "/execute",
                      std::string("{\"textoComando\":\"").append(command).append("\"}"),
                      {{"Content-Type", "application/json"}});
}

// "docker" and `count` - 1 plain words (no quotes, escapes or control
// characters) of 2 to 12 bytes, as a long `docker run -e ...` line has.
std::string long_command(int count) {
  std::string text = "docker";
  for (int i = 1; i < count; ++i) {
    text += i % 2 == 1 ? " -e" : format(" VAR_%d=v%d", i, i % 97).c_str();
  }
  return text;
}

struct Config {
  int starts;
  int round_trips;
  int long_command_rounds;  // rounds of each long command against the floor
  int real_client_runs;
  int big_mib;
  int big_runs;
  int sleep_ms;
  int idle_probes;
  int max_probes;
  int streamed_runs;
  int warm_requests;
  int many_requests;
  // Bounds on the two long loops, so a slow service cannot stretch the run:
  // they stop early, and the table says how many samples they took.
  std::chrono::seconds loop_budget;
  int lookup_connections;  // fresh connections timed with and without the caller check
  int flood_clients;       // clients posting a body of about 1 MiB while a command runs
  int body_connections;    // connections each sending 1 MiB to a route that reads no body
  int traced_commands;     // commands whose system calls strace counts
  // How long to leave the service idle after its large outputs before its
  // RSS is read again (0: not measured): past the time it keeps their memory.
  std::chrono::seconds give_back_wait;
};

constexpr Config kFull{10,   2000, 150, 100, 64,  5,  2000, 1000, 5000, 3, 1000, 10000,
                      std::chrono::seconds(20), 2000, 400, 3000, 500,
                      std::chrono::seconds(33)};
constexpr Config kSmoke{2, 20, 3, 3, 1, 1, 300, 20, 50, 1, 20, 100, std::chrono::seconds(5), 50, 80, 300, 10,
                        std::chrono::seconds(0)};

// The service holds at most 256 connections of one user; phases with more
// clients spread them over users (the service's own and allowed uids from
// kFirstOtherUid on), at most kClientsPerUser each.
constexpr int kClientsPerUser = 200;
constexpr uid_t kFirstOtherUid = 65400;

// The uid that client `index` connects as: 0 (root, the bench's own user)
// for the first kClientsPerUser.
uid_t client_uid(int index) {
  const int user = index / kClientsPerUser;
  return user == 0 ? 0 : kFirstOtherUid + static_cast<uid_t>(user);
}

// The --allow-user options that admit the uids of `clients` clients.
std::vector<std::string> allow_client_users(int clients) {
  std::vector<std::string> args;
  for (int i = kClientsPerUser; i < clients; i += kClientsPerUser) {
    args.insert(args.end(), {"--allow-user", std::to_string(client_uid(i))});
  }
  return args;
}

// A connection made as client `index`'s user.
Connection connect_as_client(int index) {
  std::optional<support::SocketOwner> owner;
  if (client_uid(index) != 0) owner.emplace(client_uid(index));
  return Connection();
}

double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void progress(const std::string& text) { std::cerr << "bench: " << text << std::endl; }

void check(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error(what);
}

// Checks a command reply against the same program run bare.
void check_command_reply(const HttpReply& reply, const BareRun& bare, const std::string& what) {
  check(reply.status == 200, what + ": status " + std::to_string(reply.status) + ", body " +
                                 reply.body.substr(0, 300));
  const auto body = boost::json::parse(reply.body).as_object();
  check(body.at("returncode").as_int64() == bare.exit_status, what + ": returncode differs");
  check(body.at("stdout").as_string() == with_lf_line_ends(bare.out), what + ": stdout differs");
  check(body.at("stderr").as_string() == with_lf_line_ends(bare.err), what + ": stderr differs");
}

// The service's PATH holds one directory whose `docker` is a symbolic link,
// pointed at the program each phase needs. Bare runs find the same link.
class DockerLink {
 public:
  explicit DockerLink(fs::path dir) : dir_(std::move(dir)) {}
  void point_at(const fs::path& program) {
    const fs::path staged = dir_ / "docker.new";
    fs::remove(staged);
    fs::create_symlink(program, staged);
    fs::rename(staged, dir_ / "docker");
  }

 private:
  fs::path dir_;
};

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  std::size_t begin = 0;
  while (begin <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', begin), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(begin, end - begin)) / name;
    if (end > begin && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    begin = end + 1;
  }
  return "";
}

// The floor under the round trip (bare_server.cpp), started for the round
// trip alone on a port of its own; killed and reaped at the end.
class BareServer {
 public:
  static constexpr std::uint16_t kPort = 5002;
  // The same server with the bare clone spawn, the floor for a front that
  // starts its child as the service does.
  static constexpr std::uint16_t kClonePort = 5003;

  enum class Spawn { kPosixSpawn, kClone };

  explicit BareServer(Spawn spawn = Spawn::kPosixSpawn)
      : port_(spawn == Spawn::kClone ? kClonePort : kPort) {
    const std::string port = std::to_string(port_);
    char* argv[] = {const_cast<char*>(NIMBREL_BENCH_BARE_SERVER), const_cast<char*>(port.c_str()),
                    spawn == Spawn::kClone ? const_cast<char*>("clone") : nullptr, nullptr};
    const int error = ::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ);
    check(error == 0, std::string("cannot start the bare server: ") + std::strerror(error));
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!support::port_accepts(port_)) {
      check(Clock::now() < deadline, "the bare server does not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~BareServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// The system calls of one process over a stretch of work, counted by
// `strace -c` attached to it (its children are not followed).
struct SyscallCount {
  double total = 0;
  std::vector<std::pair<std::string, double>> by_call;  // most frequent first
};

// The processor `pid` last ran on (the 39th field of its stat), or nullopt
// when it cannot be read.
std::optional<int> last_processor(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 1));
  std::string field;
  for (int number = 3; fields >> field; ++number) {
    if (number == 39) return std::atoi(field.c_str());
  }
  return std::nullopt;
}

// Attaches strace to `pid`, runs `work` once it is attached, detaches and
// returns the counts; nullopt when strace cannot attach (no permission).
std::optional<SyscallCount> count_syscalls(const std::string& strace, pid_t pid,
                                           const fs::path& output,
                                           const std::function<void()>& work) {
  const std::string pid_text = std::to_string(pid);
  const std::string output_text = output.string();
  char* argv[] = {const_cast<char*>(strace.c_str()), const_cast<char*>("-c"),
                  const_cast<char*>("-o"),           const_cast<char*>(output_text.c_str()),
                  const_cast<char*>("-p"),           const_cast<char*>(pid_text.c_str()),
                  nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t tracer = -1;
  const int error = ::posix_spawn(&tracer, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::nullopt;
  // Attached once the process names its tracer.
  const auto attached = [&] {
    std::ifstream status("/proc/" + pid_text + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) == tracer;
    }
    return false;
  };
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!attached() && Clock::now() < deadline) {
    if (::waitpid(tracer, nullptr, WNOHANG) == tracer) return std::nullopt;  // it gave up
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!attached()) {
    ::kill(tracer, SIGKILL);
    ::waitpid(tracer, nullptr, 0);
    return std::nullopt;
  }
  work();
  ::kill(tracer, SIGINT);
  ::waitpid(tracer, nullptr, 0);
  std::ifstream summary(output);
  SyscallCount count;
  for (std::string line; std::getline(summary, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.size() < 5 || !std::isdigit(static_cast<unsigned char>(words[0][0]))) continue;
    const double calls = std::stod(words[3]);
    if (words.back() == "total") {
      count.total = calls;
    } else {
      count.by_call.emplace_back(words.back(), calls);
    }
  }
  std::sort(count.by_call.begin(), count.by_call.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  if (count.total == 0) return std::nullopt;
  return count;
}

// The service's own start of a child, run in this process: Child::start of
// the trivial fake with `method`, its pipes read to their end, the child
// reaped. What the service's way of starting costs, without its loop.
void service_start(process::SpawnMethod method) {
  process::set_spawn_method(method);
  static const process::Arguments fake = *process::Arguments::make({"docker"});
  auto child = process::Child::start(fake, process::StdinMode::kNull);
  check(child.ok(), "Child::start: " + (child.ok() ? std::string() : child.error()));
  const process::UniqueFd out = child->take_stdout();
  const process::UniqueFd err = child->take_stderr();
  const process::UniqueFd end = child->take_pidfd();
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  char chunk[4096];
  for (int open_count = 2; open_count > 0;) {
    ::poll(fds, 2, -1);
    for (pollfd& fd : fds) {
      if (fd.fd < 0 || fd.revents == 0) continue;
      const ssize_t n = ::read(fd.fd, chunk, sizeof chunk);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        fd.fd = -1;
        --open_count;
      }
    }
  }
  pollfd ended{end.get(), POLLIN, 0};
  while (!child->try_reap()) ::poll(&ended, 1, -1);
}

// The CPU time `pid`'s main thread has run (the first field of its
// schedstat), in µs; nullopt when it cannot be read.
std::optional<double> run_time_us(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  if (!(schedstat >> ns)) return std::nullopt;
  return ns / 1000;
}

// A process's CPU time split over the kinds of sample it serves: each
// stretch from the start of one of its samples to the start of its next
// counts for the first. Other kinds of sample in between run elsewhere.
class CpuPerSample {
 public:
  CpuPerSample(pid_t pid, std::vector<std::size_t> kinds) : pid_(pid), kinds_(std::move(kinds)) {}
  // Called before every sample, of whatever kind.
  void before(std::size_t which) {
    if (std::find(kinds_.begin(), kinds_.end(), which) == kinds_.end()) return;
    close();
    open_ = which;
  }
  // Ends the stretch of the last sample.
  void close() {
    const std::optional<double> now = run_time_us(pid_);
    if (!now) return;
    if (open_ && last_) {
      total_us_[*open_] += *now - *last_;
      ++samples_[*open_];
    }
    last_ = now;
    open_.reset();
  }
  double total_us(std::size_t which) const { return lookup(total_us_, which); }
  std::size_t samples(std::size_t which) const { return lookup(samples_, which); }

 private:
  template <typename T>
  static T lookup(const std::map<std::size_t, T>& values, std::size_t which) {
    const auto found = values.find(which);
    return found == values.end() ? T{} : found->second;
  }

  pid_t pid_;
  std::vector<std::size_t> kinds_;
  std::optional<double> last_;
  std::optional<std::size_t> open_;
  std::map<std::size_t, double> total_us_;
  std::map<std::size_t, std::size_t> samples_;
};

std::string ms(double us) { return format("%.3f ms", us / 1000); }

Row ratio_row(std::string measurement, double service_us, double baseline_us,
              std::string baseline_label, double target_ratio) {
  const double ratio = service_us / baseline_us;
  Row row;
  row.measurement = std::move(measurement);
  row.service = ms(service_us);
  row.baseline = ms(baseline_us) + " " + baseline_label;
  row.ratio = format("%.3f×", ratio);
  row.target = format("≤ %.2f×", target_ratio);
  row.met = ratio <= target_ratio;
  if (!*row.met) {
    row.shortfall = format("%.1f%% over the %.2f× target: %.0f µs per call too many",
                           (ratio / target_ratio - 1) * 100, target_ratio,
                           service_us - baseline_us * target_ratio);
  }
  return row;
}

class Bench {
 public:
  Bench(const Config& config, fs::path work)
      : config_(config), work_(std::move(work)), link_(work_ / "bin") {
    fs::create_directories(work_ / "bin");
    real_docker_ = find_on_path("docker");
    const char* old_path = std::getenv("PATH");
    path_ = (work_ / "bin").string() + ":" + (old_path != nullptr ? old_path : "/usr/bin:/bin");
    // Bare runs look docker up on this process's own PATH.
    ::setenv("PATH", path_.c_str(), 1);
  }

  // Runs the phases named in `only` (all when it is empty) against
  // `service_binary`.
  Table run(const std::vector<std::string>& only, std::string service_binary) {
    service_binary_ = std::move(service_binary);
    const std::pair<const char*, void (Bench::*)()> phases[] = {
        {"start_up", &Bench::start_up},
        {"round_trip", &Bench::round_trip},
        {"round_trip_pinned", &Bench::round_trip_pinned},
        {"long_commands", &Bench::long_commands},
        {"syscalls", &Bench::syscalls_per_command},
        {"real_client", &Bench::real_client},
        {"responsiveness", &Bench::responsiveness_while_sleeping},
        {"many_requests", &Bench::many_requests},
        {"big_output", &Bench::big_output},
        {"random_output", &Bench::random_output},
        {"fair_turns", &Bench::fair_turns},
        {"streamed_output", &Bench::streamed_output},
        {"caller_lookup", &Bench::caller_lookup},
        {"flood", &Bench::flood},
        {"bodies_unread", &Bench::bodies_unread},
    };
    for (const auto& [name, phase] : phases) {
      if (only.empty() || std::find(only.begin(), only.end(), name) != only.end()) (this->*phase)();
    }
    return std::move(table_);
  }

 private:
  struct Probes {
    std::vector<double> preflight_us;
    std::vector<double> not_found_us;
  };

  std::unique_ptr<ServiceProcess> start_service(std::vector<std::string> extra = {}) {
    support::Launch launch;
    launch.binary = service_binary_;
    launch.args = {"--allow-origin", kOrigin};
    launch.args.insert(launch.args.end(), extra.begin(), extra.end());
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "PATH=", 5) != 0) launch.env.emplace_back(*entry);
    }
    launch.env.push_back("PATH=" + path_);
    launch.work_dir = work_.string();
    auto service = std::make_unique<ServiceProcess>(launch);
    service->wait_listening();
    return service;
  }

  void start_up() {
    progress("start-up");
    link_.point_at(NIMBREL_BENCH_FAKE_DOCKER);
    std::vector<double> start_us, rss_mib, spawn_us;
    for (int i = 0; i < config_.starts; ++i) {
      auto service = start_service();
      start_us.push_back(service->start_to_listening_ms() * 1000);
      rss_mib.push_back(service->memory().rss_mib);
      const auto begin = Clock::now();
      bare_run({"docker"});
      spawn_us.push_back(us_since(begin));
    }
    Row start;
    start.measurement = format("Start to listening (median of %d)", config_.starts);
    start.service = ms(median(start_us));
    start.baseline = ms(median(spawn_us)) + " bare spawn of the trivial fake";
    start.ratio = format("%.1f×", median(start_us) / median(spawn_us));
    table_.add(start);
    Row rss;
    rss.measurement = "Idle RSS after start";
    rss.service = format("%.2f MiB", median(rss_mib));
    rss.target = "< 8 MiB";
    rss.met = median(rss_mib) < 8;
    if (!*rss.met) rss.shortfall = format("%.2f MiB over", median(rss_mib) - 8);
    table_.add(rss);
  }

  void round_trip() { round_trip_rows(false); }

  // The same with the benchmark, the service, the servers and every child on
  // one processor (as `taskset -c` does): no exchange wakes a halted
  // processor, so what is left over the floor is the service's own work.
  void round_trip_pinned() {
    cpu_set_t before;
    check(::sched_getaffinity(0, sizeof before, &before) == 0, "sched_getaffinity");
    cpu_set_t one;
    CPU_ZERO(&one);
    const int current = sched_getcpu();
    check(current >= 0, "sched_getcpu");
    CPU_SET(static_cast<std::size_t>(current), &one);
    check(::sched_setaffinity(0, sizeof one, &one) == 0, "sched_setaffinity");
    try {
      round_trip_rows(true);
    } catch (...) {
      ::sched_setaffinity(0, sizeof before, &before);
      throw;
    }
    ::sched_setaffinity(0, sizeof before, &before);
  }

  // The round trip's targets: the service within 1.02x the minimal blocking
  // server that starts its child the same way (the clone spawn), with its own
  // CPU per command within 1.1x that server's; and within 1.05x the bare
  // posix_spawnp loop where the floor itself is within 1.03x of it (on a
  // machine where the floor is further off, no front can reach 1.05x, and
  // the row says so instead of a verdict).
  void round_trip_rows(bool pinned) {
    const std::string what = pinned ? "Round trip pinned to one processor" : "Round trip";
    progress(pinned ? "round trip, trivial fake docker, pinned to one processor"
                    : "round trip, trivial fake docker");
    link_.point_at(NIMBREL_BENCH_FAKE_DOCKER);
    auto service = start_service();
    BareServer bare_server;
    BareServer clone_server(BareServer::Spawn::kClone);
    Connection connection;
    Connection floor_connection(bare_server.port());
    Connection clone_floor_connection(clone_server.port());
    const std::string request = execute_request("docker");
    check_command_reply(connection.exchange(request), bare_run({"docker"}), "trivial fake");
    const std::string not_found = request_text("GET", "/no-such-path", {}, {});
    // Where the service ran for each command, looked up after its sample.
    std::size_t on_client_processor = 0;
    std::size_t looked_up = 0;
    const auto note_processor = [&](std::size_t which) {
      if (which != 0) return;
      if (const auto processor = last_processor(service->pid())) {
        ++looked_up;
        if (*processor == sched_getcpu()) ++on_client_processor;
      }
    };
    // The service's CPU from the start of one of its samples to the start of
    // its next, so what it does after a reply (putting the run away) counts
    // for the command that left it. The minimal servers serve nothing else.
    CpuPerSample service_cpu(service->pid(), {0, 3});
    const std::optional<double> clone_server_start = run_time_us(clone_server.pid());
    const auto samples = interleaved(
        {[&] { check_status(connection.exchange(request), 200, "command"); },
         [] { check(bare_run({"docker"}).exit_status == 0, "bare run failed"); },
         [] { check(bare_run({"docker"}).exit_status == 0, "bare run failed"); },
         [&] { check_status(connection.exchange(not_found), 404, "404"); },
         [&] { check_status(floor_connection.exchange(request), 200, "bare server"); },
         [] { check(bare_clone_run({"docker"}).exit_status == 0, "bare clone run failed"); },
         [] { service_start(process::SpawnMethod::kAuto); },
         [] { service_start(process::SpawnMethod::kPosixSpawn); },
         [&] { check_status(clone_floor_connection.exchange(request), 200, "bare clone server"); }},
        config_.round_trips, note_processor, [&](std::size_t which) { service_cpu.before(which); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the last command put away
    service_cpu.close();
    const std::optional<double> clone_server_end = run_time_us(clone_server.pid());

    const double service_us = median(samples[0]);
    const double bare_us = median(samples[1]);
    const double clone_floor_us = median(samples[8]);
    table_.add(ratio_row(
        format("%s, trivial fake docker (median of %zu)", what.c_str(), samples[0].size()),
        service_us, clone_floor_us, "minimal clone server", 1.02));
    Row cpu;
    cpu.measurement = "… the service's own CPU per command (its thread's run time)";
    if (service_cpu.samples(0) == 0 || !clone_server_start || !clone_server_end) {
      cpu.service = "unknown";
    } else {
      const double service_cpu_us =
          service_cpu.total_us(0) / static_cast<double>(service_cpu.samples(0));
      const double floor_cpu_us =
          (*clone_server_end - *clone_server_start) / static_cast<double>(samples[8].size());
      const double ratio = service_cpu_us / floor_cpu_us;
      cpu.service = format("%.1f µs", service_cpu_us);
      cpu.baseline = format("%.1f µs minimal clone server", floor_cpu_us);
      cpu.ratio = format("%.3f×", ratio);
      cpu.target = "≤ 1.10×";
      cpu.met = ratio <= 1.10;
      if (!*cpu.met) {
        cpu.shortfall =
            format("%.1f µs per command too many", service_cpu_us - 1.10 * floor_cpu_us);
      }
    }
    table_.add(cpu);
    // Against the bare loop only where the floor leaves room for it.
    const double floor_ratio = clone_floor_us / bare_us;
    Row bare = ratio_row("… the service against the bare posix_spawnp loop", service_us, bare_us,
                         "bare spawn", 1.05);
    if (floor_ratio > 1.03) {
      bare.target = format("≤ 1.05× where the floor is ≤ 1.03×; here it is %.3f×", floor_ratio);
      bare.met.reset();
      bare.shortfall.clear();
    } else {
      bare.target = format("≤ 1.05× (the floor is %.3f×, within 1.03×)", floor_ratio);
    }
    table_.add(bare);
    add_noise_row("bare spawn", samples[1], samples[2]);
    // The least a start can cost: what the spawn alone can still win.
    table_.add(compared_row("… the bare loop with a minimal clone in place of posix_spawnp",
                            median(samples[5]), bare_us, "bare spawn"));
    // What the service's start bought: its own code both ways, in this process.
    table_.add(compared_row("… the service's start and reap of a child alone: clone",
                            median(samples[6]), median(samples[7]), "its posix_spawnp fallback"));
    // What any HTTP front to docker pays before its own code: the loopback
    // exchange and the wake-ups of its two processes, on top of the spawn.
    table_.add(compared_row("… floor: the minimal clone server against the bare loop",
                            clone_floor_us, bare_us, "bare spawn"));
    table_.add(compared_row("… floor with posix_spawnp in the minimal server", median(samples[4]),
                            bare_us, "bare spawn"));
    table_.add(compared_row("… the service against that posix_spawnp floor", service_us,
                            median(samples[4]), "minimal server"));
    // Part of any round trip: an HTTP exchange that runs nothing.
    Row exchange;
    exchange.measurement = "… an HTTP exchange alone: a 404 on the same connection";
    exchange.service = ms(median(samples[3]));
    if (service_cpu.samples(3) > 0) {
      exchange.service +=
          format(" (%.1f µs of CPU)",
                 service_cpu.total_us(3) / static_cast<double>(service_cpu.samples(3)));
    }
    table_.add(exchange);
    if (pinned) return;
    // The kernel keeps the service on its client's processor, or apart from
    // it, for a whole run; apart, every request and reply wakes a halted
    // processor, and the round trip falls in the slower of two groups.
    Row placement;
    placement.measurement =
        "… commands after which the service had last run on the client's processor";
    placement.service =
        looked_up == 0 ? "unknown"
                       : format("%.0f%% of %zu",
                                100.0 * static_cast<double>(on_client_processor) /
                                    static_cast<double>(looked_up),
                                looked_up);
    table_.add(placement);
  }

  // Commands of many words against the minimal clone server, which splits
  // the same text at its spaces and starts the fake docker with the same
  // argument vector: what the service's parse, split, console line and argv
  // add per word.
  void long_commands() {
    progress("long command lines, trivial fake docker");
    link_.point_at(NIMBREL_BENCH_FAKE_DOCKER);
    auto service = start_service();
    BareServer clone_server(BareServer::Spawn::kClone);
    Connection connection;
    Connection floor_connection(clone_server.port());
    for (const int count : {1, 1000, 10000, 30000}) {
      const std::string request = execute_request(long_command(count));
      check_status(connection.exchange(request), 200, "long command");
      const auto samples = interleaved(
          {[&] { check_status(connection.exchange(request), 200, "long command"); },
           [&] {
             check_status(floor_connection.exchange(request), 200, "long command, minimal server");
           }},
          config_.long_command_rounds);
      const double service_us = median(samples[0]);
      const double floor_us = median(samples[1]);
      const std::string what = format("Command of %d word%s (%zu bytes; median of %zu)", count,
                                      count == 1 ? "" : "s", request.size(), samples[0].size());
      if (count >= 10000) {
        Row row = ratio_row(what, service_us, floor_us, "minimal clone server", 1.2);
        row.ratio += format(", %+.0f ns per word", (service_us - floor_us) * 1000 / count);
        table_.add(row);
      } else {
        table_.add(compared_row(what, service_us, floor_us, "minimal clone server"));
      }
    }
  }

  // How many system calls the service makes for one command, against the
  // minimal blocking server running the same request.
  void syscalls_per_command() {
    const std::string strace = find_on_path("strace");
    const std::string label = format("System calls per command (strace -c, %d commands)",
                                     config_.traced_commands);
    if (strace.empty()) {
      progress("system calls: no strace on PATH, skipped");
      table_.add(Row{label, "skipped: no strace on PATH", "", "", "", std::nullopt, ""});
      return;
    }
    progress("system calls per command");
    link_.point_at(NIMBREL_BENCH_FAKE_DOCKER);
    auto service = start_service();
    BareServer bare_server;
    const std::string request = execute_request("docker");
    const auto count_for = [&](pid_t pid, std::uint16_t port) {
      Connection connection(port);
      for (int i = 0; i < 10; ++i) check_status(connection.exchange(request), 200, "warm-up");
      return count_syscalls(strace, pid, work_ / "strace.txt", [&] {
        for (int i = 0; i < config_.traced_commands; ++i) {
          check_status(connection.exchange(request), 200, "traced command");
        }
      });
    };
    const auto counted = count_for(service->pid(), support::kServicePort);
    const auto floor = count_for(bare_server.pid(), bare_server.port());
    if (!counted || !floor) {
      table_.add(Row{label, "skipped: strace could not attach", "", "", "", std::nullopt, ""});
      return;
    }
    const auto per_command = [&](const SyscallCount& count, std::size_t top) {
      std::string text = format("%.1f", count.total / config_.traced_commands);
      for (std::size_t i = 0; i < std::min(top, count.by_call.size()); ++i) {
        text += format("%s%s %.1f", i == 0 ? " (" : ", ", count.by_call[i].first.c_str(),
                       count.by_call[i].second / config_.traced_commands);
      }
      return top > 0 && !count.by_call.empty() ? text + ")" : text;
    };
    Row row;
    row.measurement = label;
    row.service = per_command(*counted, 6);
    row.baseline = per_command(*floor, 0) + " minimal server";
    row.ratio = format("%.2f×", counted->total / floor->total);
    table_.add(row);
  }

  void real_client() {
    if (real_docker_.empty()) {
      progress("real client: no docker on PATH, skipped");
      table_.add(Row{"Real client `docker --version`", "skipped: no docker on PATH", "", "", "≤ 1.03×",
                     std::nullopt, ""});
      return;
    }
    progress("real client, " + real_docker_ + " --version");
    link_.point_at(real_docker_);
    auto service = start_service();
    Connection connection;
    const std::string request = execute_request("docker --version");
    const std::vector<std::string> argv{"docker", "--version"};
    check_command_reply(connection.exchange(request), bare_run(argv), "docker --version");
    const auto samples = interleaved(
        {[&] { check_status(connection.exchange(request), 200, "docker --version"); },
         [&] { check(bare_run(argv).exit_status == 0, "bare docker --version failed"); },
         [&] { check(bare_run(argv).exit_status == 0, "bare docker --version failed"); }},
        config_.real_client_runs);
    table_.add(ratio_row(format("Real client `docker --version` (median of %zu)", samples[0].size()),
                         median(samples[0]), median(samples[1]), "run directly", 1.03));
    add_noise_row("direct run", samples[1], samples[2]);
  }

  // The same baseline measured twice in the same loop: how far apart two
  // identical things come out on this machine, the resolution of the ratio
  // above it.
  void add_noise_row(const std::string& what, const std::vector<double>& first,
                     const std::vector<double>& second) {
    table_.add(compared_row("… noise: the " + what + " measured a second time in the same loop",
                            median(second), median(first), ""));
  }

  // A time beside its baseline, with their ratio and no target.
  static Row compared_row(std::string measurement, double us, double baseline_us,
                          const std::string& baseline_label) {
    Row row;
    row.measurement = std::move(measurement);
    row.service = ms(us);
    row.baseline = ms(baseline_us) + (baseline_label.empty() ? "" : " " + baseline_label);
    row.ratio = format("%.3f×", us / baseline_us);
    return row;
  }

  static void check_status(const HttpReply& reply, int status, const std::string& what) {
    check(reply.status == status, what + ": status " + std::to_string(reply.status) + ", body " +
                                      reply.body.substr(0, 200));
  }

  // Runs each of `runs` up to `count` times, in rounds of one each in a
  // shuffled order, so a drift of the machine's speed, and whatever one kind
  // of run leaves behind for the next, reaches all alike. Stops early when
  // the loop budget is spent. The durations of each, in microseconds;
  // `before(which)` and `after(which)`, when given, are called around each
  // run, outside its time.
  std::vector<std::vector<double>> interleaved(
      const std::vector<std::function<void()>>& runs, int count,
      const std::function<void(std::size_t)>& after = {},
      const std::function<void(std::size_t)>& before = {}) {
    std::vector<std::vector<double>> samples(runs.size());
    std::vector<std::size_t> order(runs.size());
    std::iota(order.begin(), order.end(), 0);
    std::mt19937 shuffler(20240611);
    const auto deadline = Clock::now() + config_.loop_budget;
    for (int i = 0; i < count && Clock::now() < deadline; ++i) {
      std::shuffle(order.begin(), order.end(), shuffler);
      for (const std::size_t which : order) {
        if (before) before(which);
        const auto begin = Clock::now();
        runs[which]();
        samples[which].push_back(us_since(begin));
        if (after) after(which);
      }
    }
    return samples;
  }

  static void probe(Connection& connection, Probes& probes, bool preflight) {
    static const std::string preflight_request =
        request_text("OPTIONS", "/execute", {},
                     {{"Origin", kOrigin},
                      {"Access-Control-Request-Method", "POST"},
                      {"Access-Control-Request-Headers", "content-type"}});
    static const std::string not_found_request = request_text("GET", "/no-such-path", {}, {});
    const auto begin = Clock::now();
    const HttpReply reply = connection.exchange(preflight ? preflight_request : not_found_request);
    (preflight ? probes.preflight_us : probes.not_found_us).push_back(us_since(begin));
    check(reply.status == (preflight ? 200 : 404),
          std::string(preflight ? "preflight" : "404 probe") + ": status " +
              std::to_string(reply.status));
  }

  void latency_rows(const std::string& when, const Probes& busy, const Probes& idle) {
    const auto add = [&](const std::string& what, const std::vector<double>& samples,
                         const std::vector<double>& idle_samples) {
      for (const double p : {50.0, 99.0}) {
        Row row;
        row.measurement = format("%s p%.0f %s (%zu probes; max %.2f ms)", what.c_str(), p,
                                 when.c_str(), samples.size(), maximum(samples) / 1000);
        row.service = ms(percentile(samples, p));
        row.baseline = ms(percentile(idle_samples, p)) + " idle service";
        row.ratio = format("%.2f×", percentile(samples, p) / percentile(idle_samples, p));
        if (p == 99.0) {
          row.target = "< 2 ms";
          row.met = percentile(samples, p) < 2000;
          if (!*row.met) row.shortfall = ms(percentile(samples, p) - 2000) + " over";
        }
        table_.add(row);
      }
    };
    add("Preflight", busy.preflight_us, idle.preflight_us);
    add("404", busy.not_found_us, idle.not_found_us);
  }

  void responsiveness_while_sleeping() {
    progress("responsiveness while a command sleeps");
    link_.point_at(NIMBREL_BENCH_FAKE_DOCKER_OUTPUT);
    auto service = start_service();
    Connection prober;
    for (int i = 0; i < config_.idle_probes; ++i) {
      probe(prober, idle_probes_, true);
      probe(prober, idle_probes_, false);
    }

    Connection command;
    const auto sent = Clock::now();
    command.send(execute_request("docker sleep " + std::to_string(config_.sleep_ms)));
    // Stop well before the command ends, so every probe meets it running.
    const auto stop = sent + std::chrono::milliseconds(config_.sleep_ms * 8 / 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(config_.sleep_ms / 20));
    Probes busy;
    for (int i = 0; i < config_.max_probes && Clock::now() < stop; ++i) {
      probe(prober, busy, true);
      probe(prober, busy, false);
    }
    const HttpReply reply = command.read_reply();
    check(reply.status == 200, "sleeping command: status " + std::to_string(reply.status));
    check(us_since(sent) >= config_.sleep_ms * 1000.0, "the sleeping command ended early");
    latency_rows("while a command sleeps", busy, idle_probes_);
  }

  void many_requests() {
    progress(format("idle RSS over %d requests", config_.many_requests));
    link_.point_at(NIMBREL_BENCH_FAKE_DOCKER);
    auto service = start_service();
    const double at_start = service->memory().rss_mib;
    const std::string command = execute_request("docker");
    auto connection = std::make_unique<Connection>();
    Probes ignored;
    double warm = 0;
    // One command in ten, the rest replies of the frame alone (which is
    // where every request's parser, session and reply memory comes and
    // goes), and now and then a new connection, so sessions come and go too.
    for (int i = 1; i <= config_.many_requests; ++i) {
      if (i % 500 == 0) connection = std::make_unique<Connection>();
      if (i % 10 == 0) {
        check(connection->exchange(command).status == 200, "command during the RSS phase");
      } else {
        probe(*connection, ignored, i % 2 == 0);
      }
      if (i == config_.warm_requests) warm = service->memory().rss_mib;
    }
    connection.reset();
    const double after = service->memory().rss_mib;
    Row row;
    row.measurement = format("Idle RSS after %d requests (one in ten a command)", config_.many_requests);
    row.service = format("%.2f MiB", after);
    row.baseline = format("%.2f MiB after start", at_start);
    row.ratio = format("%.2f×", after / at_start);
    row.target = "< 8 MiB";
    row.met = after < 8;
    if (!*row.met) row.shortfall = format("%.2f MiB over", after - 8);
    table_.add(row);
    Row growth;
    growth.measurement = format("RSS growth from request %d to %d", config_.warm_requests,
                                config_.many_requests);
    growth.service = format("%+.0f KiB", (after - warm) * 1024);
    growth.baseline = format("%.2f MiB after %d", warm, config_.warm_requests);
    growth.target = "no growth (≤ 64 KiB: allocator noise)";
    growth.met = (after - warm) * 1024 <= 64;
    if (!*growth.met) growth.shortfall = format("%.0f KiB", (after - warm) * 1024);
    table_.add(growth);
  }

  void big_output() {
    progress(format("%d MiB output", config_.big_mib));
    link_.point_at(NIMBREL_BENCH_FAKE_DOCKER_OUTPUT);
    auto service = start_service();
    const double idle_mib = service->memory().rss_mib;
    const std::vector<std::string> argv{"docker", "output", std::to_string(config_.big_mib)};
    const std::string request = execute_request("docker output " + std::to_string(config_.big_mib));
    const std::size_t output_bytes = static_cast<std::size_t>(config_.big_mib) * 1024 * 1024;
    HttpReply last_reply;
    BareRun last_bare;
    std::vector<std::vector<double>> samples;
    // Timed as the baselines that drop what they read: the reply is read on
    // a connection of its own and dropped (keeping 64 MiB in the client
    // would time the client's own page faults). One reply is kept and
    // checked apart.
    const std::string dropped = request_text(
        "POST", "/execute",
        "{\"textoComando\":\"docker output " + std::to_string(config_.big_mib) + "\"}",
        {{"Connection", "close"}});
    {
      Connection connection;
      last_reply = connection.exchange(request);
      samples = interleaved(
          {[&] {
             std::string tail;
             read_until_closed(dropped, tail);
             check(tail.find("\"returncode\":0}") != std::string::npos, "big output: no outcome");
           },
           [&] { last_bare = bare_run(argv); },
           [&] { check(bare_read_fresh(argv, output_bytes) == output_bytes, "fresh read"); },
           [&] { check(bare_through_cat(argv) == output_bytes, "cat through a pipe"); }},
          config_.big_runs);
    }
    const Memory memory = service->memory();
    check_command_reply(last_reply, last_bare, "big output");
    const double output_mib = static_cast<double>(last_bare.out.size()) / (1024 * 1024);
    const double reply_mib = static_cast<double>(last_reply.body.size()) / (1024 * 1024);
    last_reply = {};
    last_bare = {};

    const std::string what = format("%d MiB output", config_.big_mib);
    table_.add(ratio_row(format("%s: time (median of %zu)", what.c_str(), samples[0].size()),
                         median(samples[0]), median(samples[1]), "bare read into memory", 3.0));
    table_.add(ratio_row("… against `cat` through a pipe (read and dropped)", median(samples[0]),
                         median(samples[3]), "`cat`", 2.0));
    Row fresh = ratio_row("… against one read into a fresh buffer of the output's size",
                          median(samples[0]), median(samples[2]), "fresh buffer", 1.0);
    fresh.target = "< 1×";
    table_.add(fresh);
    const double limit = 1.5 * output_mib + 16;
    Row peak;
    peak.measurement = format("%d MiB output: peak RSS (VmHWM; reply %.1f MiB)", config_.big_mib,
                              reply_mib);
    peak.service = format("%.1f MiB", memory.peak_mib);
    peak.baseline = format("%.1f MiB output", output_mib);
    peak.ratio = format("%.2f×", memory.peak_mib / output_mib);
    peak.target = format("≤ %.0f MiB (1.5 × output + 16 MiB)", limit);
    peak.met = memory.peak_mib <= limit;
    if (!*peak.met) peak.shortfall = format("%.1f MiB over", memory.peak_mib - limit);
    table_.add(peak);
    Row after;
    after.measurement = format("%d MiB output: RSS once answered (kept for the next)", config_.big_mib);
    after.service = format("%.1f MiB", memory.rss_mib);
    after.baseline = format("%.1f MiB before", idle_mib);
    table_.add(after);

    progress(format("responsiveness while %d MiB stream through", config_.big_mib));
    Probes busy;
    Connection prober;
    for (int i = 0; i < config_.streamed_runs; ++i) {
      std::atomic<bool> done{false};
      std::string failure;
      std::thread runner([&] {
        try {
          Connection connection;
          const HttpReply reply = connection.exchange(request);
          if (reply.status != 200) failure = "streamed command: status " + std::to_string(reply.status);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        done = true;
      });
      while (!done) {
        probe(prober, busy, true);
        if (!done) probe(prober, busy, false);
      }
      runner.join();
      check(failure.empty(), failure);
    }
    if (!busy.preflight_us.empty() && !busy.not_found_us.empty()) {
      latency_rows(format("while %d MiB stream through", config_.big_mib), busy, idle_probes_);
    }

    Row given_back;
    given_back.measurement = format("%d MiB output: RSS after %lld s idle (memory given back)",
                                    config_.big_mib,
                                    static_cast<long long>(config_.give_back_wait.count()));
    if (config_.give_back_wait.count() == 0) {
      given_back.service = "skipped in --smoke";
    } else {
      progress(format("%lld s idle, for the give-back",
                      static_cast<long long>(config_.give_back_wait.count())));
      std::this_thread::sleep_for(config_.give_back_wait);
      const double rss = service->memory().rss_mib;
      given_back.service = format("%.1f MiB", rss);
      given_back.baseline = format("%.1f MiB before the outputs", idle_mib);
      given_back.target = "≤ 2 MiB over";
      given_back.met = rss <= idle_mib + 2;
      if (!*given_back.met) given_back.shortfall = format("%.1f MiB over", rss - idle_mib);
    }
    table_.add(given_back);
  }

  // The big output as bytes at random (an archive on stdout): nearly every
  // byte is invalid UTF-8 or a control character, so the reply is some 2.4
  // times the output. Timed as big_output is, against the same output read
  // into a fresh buffer; its own service, so that VmHWM is this reply's.
  void random_output() {
    progress(format("%d MiB of random bytes", config_.big_mib));
    link_.point_at(NIMBREL_BENCH_FAKE_DOCKER_OUTPUT);
    auto service = start_service();
    const std::string command = "docker random " + std::to_string(config_.big_mib);
    const std::vector<std::string> argv{"docker", "random", std::to_string(config_.big_mib)};
    const std::size_t output_bytes = static_cast<std::size_t>(config_.big_mib) * 1024 * 1024;
    const std::string dropped = request_text("POST", "/execute",
                                             "{\"textoComando\":\"" + command + "\"}",
                                             {{"Connection", "close"}});
    std::size_t reply_bytes = 0;
    {
      // One reply checked whole against the portable decoder's text of the
      // same bytes.
      Connection connection;
      const HttpReply reply = connection.exchange(execute_request(command));
      check(reply.status == 200, "random output: status " + std::to_string(reply.status));
      reply_bytes = reply.body.size();
      const BareRun bare = bare_run(argv);
      docker_ops::OutputText expected(docker_ops::OutputScan::kPortable);
      expected.append(bare.out);
      expected.finish();
      const auto body = boost::json::parse(reply.body).as_object();
      check(body.at("stdout").as_string() ==
                boost::json::parse("\"" + expected.json_escaped() + "\"").as_string(),
            "random output: stdout differs from the portable decoder's");
    }
    const auto samples = interleaved(
        {[&] {
           std::string tail;
           read_until_closed(dropped, tail);
           check(tail.find("\"returncode\":0}") != std::string::npos, "random output: no outcome");
         },
         [&] { check(bare_read_fresh(argv, output_bytes) == output_bytes, "fresh read"); },
         [&] { check(bare_through_cat(argv) == output_bytes, "cat through a pipe"); }},
        config_.big_runs);
    const Memory memory = service->memory();
    const std::string what = format("%d MiB of random bytes", config_.big_mib);
    table_.add(ratio_row(format("%s: time against one read into a fresh buffer (median of %zu)",
                                what.c_str(), samples[0].size()),
                         median(samples[0]), median(samples[1]), "fresh buffer", 2.0));
    Row cat = ratio_row("… against `cat` through a pipe (read and dropped)", median(samples[0]),
                        median(samples[2]), "`cat`", 2.0);
    cat.target = "";
    cat.met.reset();
    cat.shortfall.clear();
    table_.add(cat);
    const double reply_mib = static_cast<double>(reply_bytes) / (1024 * 1024);
    const double limit = 1.5 * reply_mib + 16;
    Row peak;
    peak.measurement = format("%s: peak RSS (VmHWM; reply %.1f MiB)", what.c_str(), reply_mib);
    peak.service = format("%.1f MiB", memory.peak_mib);
    peak.baseline = format("%.1f MiB reply", reply_mib);
    peak.ratio = format("%.2f×", memory.peak_mib / reply_mib);
    peak.target = format("≤ %.0f MiB (1.5 × reply + 16 MiB)", limit);
    peak.met = memory.peak_mib <= limit;
    if (!*peak.met) peak.shortfall = format("%.1f MiB over", memory.peak_mib - limit);
    table_.add(peak);
  }

  // A 404 on a second connection, probed back to back while a command's
  // 64 MiB are read and decoded (from its start to the first byte of its
  // reply): one command must never hold the one thread for long. Each
  // command runs twice: as the kernel places the service, and with the
  // service and its child on one processor, where the child runs first and
  // keeps the pipe full at every read.
  void fair_turns() {
    progress(format("another client while %d MiB are collected", config_.big_mib));
    link_.point_at(NIMBREL_BENCH_FAKE_DOCKER_OUTPUT);
    auto service = start_service();
    cpu_set_t placed;
    check(::sched_getaffinity(service->pid(), sizeof placed, &placed) == 0, "sched_getaffinity");
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<unsigned>(::sched_getcpu() + 1) % std::thread::hardware_concurrency(), &one);
    const std::string request = execute_request("docker output " + std::to_string(config_.big_mib));
    Connection prober;
    std::vector<double> idle;
    for (int i = 0; i < config_.idle_probes; ++i) {
      const auto begin = Clock::now();
      check_status(prober.request("GET", "/no-such-path"), 404, "idle 404");
      idle.push_back(us_since(begin));
    }
    std::vector<double> busy[2];
    std::vector<double> collection_ms[2];
    for (int i = 0; i < config_.streamed_runs; ++i) {
      for (const bool pinned : {false, true}) {
        check(::sched_setaffinity(service->pid(), sizeof one, pinned ? &one : &placed) == 0,
              "sched_setaffinity");
        Connection command;
        check(command.send(request), "send the command");
        const auto sent = Clock::now();
        while (!command.readable_within(std::chrono::milliseconds(0))) {
          const auto begin = Clock::now();
          check_status(prober.request("GET", "/no-such-path"), 404, "404 while collecting");
          busy[pinned].push_back(us_since(begin));
        }
        collection_ms[pinned].push_back(us_since(sent) / 1000);
        check_status(command.read_reply(std::chrono::seconds(60)), 200, "collected command");
      }
    }
    check(::sched_setaffinity(service->pid(), sizeof placed, &placed) == 0, "sched_setaffinity");
    for (const bool pinned : {false, true}) {
      const std::vector<double>& samples = busy[pinned];
      if (samples.empty()) continue;
      const std::string when =
          format("while %d MiB are collected%s (%zu probes, %zu commands of %.0f ms)",
                 config_.big_mib, pinned ? ", service and child on one processor" : "",
                 samples.size(), collection_ms[pinned].size(), median(collection_ms[pinned]));
      Row p99;
      p99.measurement = "404 p99 " + when;
      p99.service = ms(percentile(samples, 99));
      p99.baseline = ms(percentile(idle, 99)) + " idle service";
      p99.ratio = format("%.2f×", percentile(samples, 99) / percentile(idle, 99));
      table_.add(p99);
      Row worst;
      worst.measurement = "404 worst " + when;
      worst.service = ms(maximum(samples));
      worst.baseline = ms(maximum(idle)) + " idle service";
      worst.target = "< 5 ms";
      worst.met = maximum(samples) < 5000;
      if (!*worst.met) worst.shortfall = ms(maximum(samples) - 5000) + " over";
      table_.add(worst);
    }
  }

  // The same big output as a live reply: nothing is collected, so the
  // service's memory must stay near its idle size whatever the output's.
  void streamed_output() {
    progress(format("%d MiB streamed as live output", config_.big_mib));
    link_.point_at(NIMBREL_BENCH_FAKE_DOCKER_OUTPUT);
    auto service = start_service();  // a fresh VmHWM for this phase alone
    const std::string body =
        "{\"textoComando\":\"docker output " + std::to_string(config_.big_mib) + "\"}";
    const std::string request = request_text(
        "POST", "/execute", body, {{"Accept", "application/x-ndjson"}, {"Connection", "close"}});
    std::vector<double> service_us;
    std::size_t received = 0;
    std::string tail;
    for (int i = 0; i < config_.big_runs; ++i) {
      const auto begin = Clock::now();
      received = read_until_closed(request, tail);
      service_us.push_back(us_since(begin));
    }
    check(tail.find("\"returncode\":0}") != std::string::npos,
          "live output did not end with returncode 0: ..." + tail);
    const Memory memory = service->memory();
    Row peak;
    peak.measurement = format("%d MiB streamed: peak RSS (VmHWM; %.1f MiB sent, median %.0f ms)",
                              config_.big_mib, static_cast<double>(received) / (1024 * 1024),
                              median(service_us) / 1000);
    peak.service = format("%.1f MiB", memory.peak_mib);
    peak.target = "< 16 MiB";
    peak.met = memory.peak_mib < 16;
    if (!*peak.met) peak.shortfall = format("%.1f MiB over", memory.peak_mib - 16);
    table_.add(peak);
  }

  // What asking the kernel for the caller's user adds to a connection: a
  // fresh connection with one small request, timed against the same with the
  // check turned off, alternating between two services run one after the
  // other in turns of a hundred connections.
  void caller_lookup() {
    progress(format("caller check over %d fresh connections", config_.lookup_connections));
    const std::string request = request_text("GET", "/nothing", {}, {{"Connection", "close"}});
    std::vector<double> checked_us, unchecked_us;
    for (int done = 0; done < config_.lookup_connections; done += 100) {
      for (const bool checked : {true, false}) {
        auto service = start_service(checked ? std::vector<std::string>{}
                                             : std::vector<std::string>{"--allow-any-user"});
        auto& samples = checked ? checked_us : unchecked_us;
        for (int i = 0; i < 100 && done + i < config_.lookup_connections; ++i) {
          const auto begin = Clock::now();
          support::Connection connection;
          check(connection.exchange(request).status == 404, "request on a fresh connection");
          samples.push_back(us_since(begin));
        }
      }
    }
    const double added = median(checked_us) - median(unchecked_us);
    Row row;
    row.measurement = format("Caller check: fresh connection + request (median of %d)",
                             config_.lookup_connections);
    row.service = format("%.1f µs (+%.1f µs for the lookup)", median(checked_us), added);
    row.baseline = format("%.1f µs with --allow-any-user", median(unchecked_us));
    row.ratio = format("%.3f×", median(checked_us) / median(unchecked_us));
    row.target = "≤ 100 µs added";
    row.met = added <= 100;
    if (!*row.met) row.shortfall = format("%.1f µs over", added - 100);
    table_.add(row);
  }

  // Many clients each post a command with a body of about 1 MiB while one
  // command runs: 64 of them wait their turn, the rest are turned away with
  // 503 on their header, their bodies read into a small buffer and dropped.
  // Every client must get its outcome or the 503, memory must stay bounded,
  // and the service must serve afterwards.
  void flood() {
    progress(format("%d clients posting 1 MiB while a command runs", config_.flood_clients));
    link_.point_at(NIMBREL_BENCH_FAKE_DOCKER_OUTPUT);
    auto service = start_service(allow_client_users(config_.flood_clients));
    support::Connection running;
    running.send(execute_request("docker sleep 1500"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    std::string body = R"({"textoComando":"docker output 0","padding":")";
    body += std::string(1000 * 1024, 'p') + "\"}";
    const std::string request = request_text("POST", "/execute", body, {});
    std::atomic<int> served{0}, turned_away{0}, other{0};
    std::vector<std::thread> clients;
    clients.reserve(static_cast<std::size_t>(config_.flood_clients));
    for (int i = 0; i < config_.flood_clients; ++i) {
      clients.emplace_back([&, i] {
        try {
          support::Connection connection = connect_as_client(i);
          const int status = connection.exchange(request).status;
          (status == 200 ? served : status == 503 ? turned_away : other)++;
        } catch (const std::exception&) {
          other++;
        }
      });
    }
    for (auto& client : clients) client.join();
    check(running.read_reply().status == 200, "the command that ran through the flood");
    const Memory memory = service->memory();
    support::Connection after;
    check(after.exchange(execute_request("docker output 0")).status == 200,
          "a command after the flood");

    Row row;
    row.measurement = format("Flood of %d × 1 MiB posts: peak RSS (VmHWM; %d served, %d got 503)",
                             config_.flood_clients, served.load(), turned_away.load());
    row.service = format("%.1f MiB", memory.peak_mib);
    row.target = "< 256 MiB, every client answered";
    row.met = memory.peak_mib < 256 && other.load() == 0;
    if (!*row.met) {
      row.shortfall = format("%.1f MiB peak, %d clients without a reply", memory.peak_mib,
                             other.load());
    }
    table_.add(row);
  }

  // Many connections each send a body of 1 MiB to GET /openapi.json, a
  // route that reads none: the bodies are dropped as they arrive, so memory
  // must stay near its idle size however many there are. Every connection
  // has sent half of its body before any sends the rest.
  void bodies_unread() {
    const int count = config_.body_connections;
    progress(format("%d connections sending 1 MiB to GET /openapi.json", count));
    rlimit files{};
    check(::getrlimit(RLIMIT_NOFILE, &files) == 0, "getrlimit");
    files.rlim_cur = files.rlim_max;
    check(::setrlimit(RLIMIT_NOFILE, &files) == 0 &&
              files.rlim_cur > static_cast<rlim_t>(count) + 64,
          "too few descriptors for the connections");
    auto service = start_service(allow_client_users(count));
    const std::string body(1024 * 1024, 'b');
    const std::string head = "GET /openapi.json HTTP/1.1\r\nHost: 127.0.0.1:5001\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    const std::string_view first_half = std::string_view(body).substr(0, body.size() / 2);
    const std::string_view second_half = std::string_view(body).substr(body.size() / 2);
    std::vector<Connection> connections;
    connections.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      connections.push_back(connect_as_client(i));
      check(connections.back().send(head) && connections.back().send(first_half),
            "a connection closed while it sent its body");
    }
    int served = 0;
    for (Connection& connection : connections) {
      check(connection.send(second_half), "a connection closed while it sent its body");
      served += connection.read_reply().status == 200 ? 1 : 0;
    }
    const Memory memory = service->memory();
    connections.clear();

    Row row;
    row.measurement = format(
        "%d connections × 1 MiB body on GET /openapi.json: peak RSS (VmHWM; %d served)", count,
        served);
    row.service = format("%.1f MiB", memory.peak_mib);
    row.target = "< 128 MiB, every connection served";
    row.met = memory.peak_mib < 128 && served == count;
    if (!*row.met) {
      row.shortfall = format("%.1f MiB peak, %d not served", memory.peak_mib, count - served);
    }
    table_.add(row);
  }

  // Sends `request` on a fresh connection and reads until the service
  // closes it; returns the bytes read and keeps the last few in `tail`.
  static std::size_t read_until_closed(const std::string& request, std::string& tail) {
    const int fd = support::connect_loopback();
    check(fd >= 0, "connect");
    check(::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size()),
          "send");
    std::size_t total = 0;
    std::vector<char> chunk(256 * 1024);
    std::string last;
    for (;;) {
      const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      last.append(chunk.data(), static_cast<std::size_t>(n));
      if (last.size() > 512) last.erase(0, last.size() - 256);
    }
    ::close(fd);
    tail = last;
    return total;
  }

  Config config_;
  std::string service_binary_ = NIMBREL_BENCH_SERVICE;
  fs::path work_;
  DockerLink link_;
  std::string real_docker_;
  std::string path_;
  Probes idle_probes_;
  Table table_;
};

}  // namespace
}  // namespace nimbrel::bench

int main(int argc, char** argv) {
  using namespace nimbrel::bench;
  bool smoke = false;
  std::string micro_path, table_path;
  std::vector<std::string> only;
  std::string service_binary = NIMBREL_BENCH_SERVICE;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--smoke") {
      smoke = true;
    } else if (arg == "--micro" && i + 1 < argc) {
      micro_path = argv[++i];
    } else if (arg == "--table" && i + 1 < argc) {
      table_path = argv[++i];
    } else if (arg == "--only" && i + 1 < argc) {
      std::string names = argv[++i];
      for (std::size_t start = 0; start <= names.size();) {
        const std::size_t comma = std::min(names.find(',', start), names.size());
        only.push_back(names.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (arg == "--service" && i + 1 < argc) {
      service_binary = argv[++i];
    } else {
      std::cerr << "usage: nimbrel_bench [--smoke] [--micro FILE] [--table FILE] [--only PHASE,...]"
                   " [--service BINARY]\n";
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);

  char work_template[] = "/tmp/nimbrel-bench.XXXXXX";
  if (::mkdtemp(work_template) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path work = work_template;
  int status = 0;
  try {
    Table table = Bench(smoke ? kSmoke : kFull, work).run(only, service_binary);
    if (!micro_path.empty()) {
      for (auto& row : micro_rows(micro_path, "copy_only")) table.add(std::move(row));
    }
    const std::string text = table.markdown();
    std::cout << text;
    if (!table_path.empty()) std::ofstream(table_path) << text;
  } catch (const std::exception& e) {
    std::cerr << "bench: FAILED: " << e.what() << "\n";
    status = 1;
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return status;
}
