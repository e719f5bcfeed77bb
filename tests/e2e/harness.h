#pragma once
// What the end-to-end tests need to drive the real binary over real HTTP:
// a running service on 127.0.0.1:5001 with the fake docker on its PATH, the
// client of the test-support library, and the record of what the fake docker
// was asked to do.
//
// Every call here fails by throwing std::runtime_error with a clear text (a
// test then fails with that text); nothing is retried silently.

#include <sys/resource.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_client.h"
#include "service_process.h"
#include "wait.h"

namespace nimbrel::e2e {

using support::Connection;
using support::file_text;
using support::Headers;
using support::http;
using support::HttpReply;
using support::kOrigin;
using support::kReplyLimit;
using support::kStrayFd;
using support::post_json;
using support::raw_exchange;
using support::request_text;
using support::wait_until;
using std::chrono::milliseconds;

// POSTs each (target, json body) on its own connection, in order, waiting
// `stagger` between requests so they arrive in that order, then collects the
// replies (index i answers request i).
std::vector<HttpReply> post_all_in_order(
    const std::vector<std::pair<std::string, std::string>>& requests,
    milliseconds stagger = milliseconds(100));

// The body of POST /execute for this command text: {"textoComando": text}.
std::string command_body(std::string_view text);

// The body parsed as a JSON object (member order as in the raw text).
boost::json::object json_object(const HttpReply& reply);
// Names of the body's members in the order they appear in the raw text.
std::vector<std::string> member_names(const HttpReply& reply);

// The frame's own reply: this status, Content-Type application/json, and a
// body that is exactly {"detail": <non-empty text>}.
::testing::AssertionResult is_detail_reply(const HttpReply& reply, int status);
// A docker_ops refusal or failure: this status and a body that is exactly
// {"error": <non-empty text>}.
::testing::AssertionResult is_error_record(const HttpReply& reply, int status);

// True while the process exists and is not a zombie.
bool process_running(pid_t pid);

// The built nimbrel binary, started in its own process, stopped (SIGTERM, then
// SIGKILL) and reaped by the destructor. The constructor returns once
// 127.0.0.1:5001 accepts connections; it throws (with what the service wrote on
// stderr) when the process ends first or nothing listens within 10 s.
// Starting a service empties the fake docker's log.
class Service {
 public:
  struct Options {
    std::vector<std::string> args;           // e.g. {"--allow-origin", "http://localhost:3000"}
    std::vector<std::string> env;            // extra NAME=VALUE entries, override the test's own
    bool fake_docker_first_on_path = true;   // put the fake docker first on PATH
    std::string path;                        // when not empty, PATH is exactly this
    // Start the service with what a careless parent hands down and its docker
    // children must not inherit: SIGPIPE and SIGINT ignored (as a shell leaves
    // a program it starts in the background), SIGUSR1 blocked, and fd
    // kStrayFd open without close-on-exec.
    bool odd_inheritance = false;
    // Signals the service starts with blocked, or ignored (as nohup leaves
    // SIGHUP).
    std::vector<int> blocked_signals;
    std::vector<int> ignored_signals;
    // When set, the service starts with this RLIMIT_NOFILE (soft and hard),
    // as a parent could hand it down.
    std::optional<rlimit> descriptor_limit;
    // When set, the service runs as this user (and the group of the same
    // number, no supplementary groups); the fake docker's log is then opened
    // to every user.
    std::optional<uid_t> run_as;
    // When set, the service cannot make netlink sockets (socket() fails with
    // EAFNOSUPPORT), as in a sandbox that does not allow AF_NETLINK.
    bool without_netlink = false;
    // When set, the service's stdout is this descriptor (the test holds the
    // other end) instead of a file that stdout_text() reads.
    int stdout_fd = -1;
  };
  explicit Service(Options options);
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return process_->pid(); }
  // The service's working directory, a fresh temporary one.
  const std::string& work_dir() const { return work_dir_; }
  // What the service wrote on stdout / stderr so far.
  std::string stdout_text() const;
  std::string stderr_text() const;
  // stdout split into lines, without their line ends.
  std::vector<std::string> stdout_lines() const;
  // Waits for the process to end by itself and returns its exit status
  // (negated signal number for a signal).
  int wait_exit(milliseconds limit = milliseconds(5000));

 private:
  void stop();
  std::string work_dir_;
  std::unique_ptr<support::ServiceProcess> process_;
};

// The options of a service that admits cross-origin calls from kOrigin.
Service::Options with_origin();

// A directory to be a service's whole PATH where docker cannot start: none
// is there, or with `unexecutable_docker` a docker file without execute
// permission. Removed by the destructor.
class PathWithoutDocker {
 public:
  explicit PathWithoutDocker(bool unexecutable_docker = false);
  ~PathWithoutDocker();
  PathWithoutDocker(const PathWithoutDocker&) = delete;
  PathWithoutDocker& operator=(const PathWithoutDocker&) = delete;
  // The options of a service whose PATH is exactly this directory.
  Service::Options service_options() const;

 private:
  std::string dir_;
};

// The binary run to its end with these arguments (fake docker on PATH), for
// the start-up paths that never serve. Killed and reported after `limit`.
struct ExitedRun {
  int status = 0;  // exit code, or the negated signal number
  std::string out;
  std::string err;
};
ExitedRun run_to_exit(const std::vector<std::string>& args, milliseconds limit = milliseconds(5000));

// Directory where the fake docker records each call (one file per call,
// argv NUL-separated, stdin bytes, start/end times); emptied by clear_fake_log().
std::string fake_log_dir();
void clear_fake_log();

// One recorded call of the fake docker.
struct FakeCall {
  std::vector<std::string> args;  // after the program name
  std::string stdin_bytes;
  std::string stdin_source;       // what its fd 0 was: "/dev/null", "pipe:[...]"
  double start = 0;               // seconds since the epoch
  double end = 0;                 // 0 while it runs or when it died by a signal first
  pid_t pid = 0;
  pid_t pgid = 0;
  // Masks of the standard signals (1 to 31, bit n-1 for signal n) it had
  // blocked and ignored; the C library's own real-time signals are left out.
  std::uint32_t blocked_signals = 0;
  std::uint32_t ignored_signals = 0;
  pid_t child = 0;                // a process it left behind, 0 if none
};
// All calls so far, by start time.
std::vector<FakeCall> fake_calls();
// Waits until `count` calls have started; returns them.
std::vector<FakeCall> wait_for_fake_calls(std::size_t count, milliseconds limit = milliseconds(5000));

}  // namespace nimbrel::e2e
