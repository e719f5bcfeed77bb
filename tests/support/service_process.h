#pragma once
// The service binary as a child of a test or benchmark: started with a chosen
// environment in a working directory of its own, watched until it listens on
// 127.0.0.1:5001, its memory read from /proc, stopped and reaped.
//
// Every failure throws std::runtime_error with a clear text.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nimbrel::support {

using std::chrono::milliseconds;

inline constexpr int kStrayFd = 7;

struct Memory {
  double rss_mib = 0;   // VmRSS: resident now
  double peak_mib = 0;  // VmHWM: the most ever resident
};

struct Launch {
  std::string binary;
  std::vector<std::string> args;
  std::vector<std::string> env;  // the whole environment, NAME=VALUE entries
  // Its working directory; its stdin (an empty file), stdout and stderr are
  // the files service.stdin, service.stdout and service.stderr there.
  std::string work_dir;
  // Start it with what a careless parent hands down and its docker children
  // must not inherit: SIGPIPE and SIGINT ignored (as a shell leaves a
  // program it starts in the background), SIGUSR1 blocked, and fd kStrayFd
  // open without close-on-exec.
  bool odd_inheritance = false;
  // Signals it starts with blocked, or ignored, as some supervisors and
  // shells (nohup) hand them down; on top of odd_inheritance's.
  std::vector<int> blocked_signals;
  std::vector<int> ignored_signals;
  // When set, it starts with this RLIMIT_NOFILE (soft and hard).
  std::optional<rlimit> descriptor_limit;
  // When set, it runs as this user (and the group of the same number, no
  // supplementary groups).
  std::optional<uid_t> run_as;
  // When set, it cannot make netlink sockets (socket() fails with
  // EAFNOSUPPORT), as in a sandbox that does not allow AF_NETLINK.
  bool without_netlink = false;
  // When set, its stdout is this descriptor instead of service.stdout.
  int stdout_fd = -1;
};

// The decoded exit status: the exit code, or the negated signal number.
int decode_wait_status(int status);

// The whole content of a file, "" when it cannot be read.
std::string file_text(const std::filesystem::path& path);

class ServiceProcess {
 public:
  // Starts the process, in a process group of its own and killed if this
  // process dies; does not wait for it to listen.
  explicit ServiceProcess(const Launch& launch);
  ~ServiceProcess();  // stop() unless it has been reaped
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Returns once 127.0.0.1:5001 accepts a connection; throws, with what the
  // service wrote on stderr, when it ends first or does not listen in `limit`.
  void wait_listening(milliseconds limit = milliseconds(10000));

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  // From just before the start to the first accepted connection.
  double start_to_listening_ms() const { return start_to_listening_ms_; }
  std::string stdout_text() const;
  std::string stderr_text() const;
  Memory memory() const;

  // Its exit status once it has ended by itself within `limit` (and is
  // reaped), nullopt while it still runs.
  std::optional<int> wait_for(milliseconds limit);
  // SIGTERM, then SIGKILL after `grace`; reaps it and returns its status.
  int stop(milliseconds grace = milliseconds(5000));

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string work_dir_;
  std::chrono::steady_clock::time_point started_;
  double start_to_listening_ms_ = 0;
};

}  // namespace nimbrel::support
