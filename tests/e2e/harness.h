#pragma once
// What the end-to-end tests need to drive the real binary over real HTTP:
// a running service on 127.0.0.1:5001 and a plain HTTP/1.1 client.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::e2e {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  Headers headers;
  std::string body;  // raw bytes, exactly as sent
  // Value of the first header with this name (case-insensitive), "" if none.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// One request on a fresh connection to 127.0.0.1:5001, "Connection: close".
// Content-Length is added when body is not empty or method is POST.
HttpReply http(std::string_view method, std::string_view target, std::string_view body = {},
               const Headers& headers = {});

// POST with a JSON body and Content-Type: application/json.
HttpReply post_json(std::string_view target, std::string_view json, const Headers& headers = {});

// Sends raw bytes on a fresh connection and returns everything read until the
// peer closes or `quiet` passes without data.
std::string raw_exchange(std::string_view bytes,
                         std::chrono::milliseconds quiet = std::chrono::milliseconds(2000));

// The built nimbrel binary, started in its own process, stopped (SIGTERM, then
// SIGKILL) and reaped by the destructor.
class Service {
 public:
  struct Options {
    std::vector<std::string> args;           // e.g. {"--allow-origin", "http://localhost:3000"}
    std::vector<std::string> env;            // extra NAME=VALUE entries, override the test's own
    bool fake_docker_first_on_path = true;   // put the fake docker first on PATH
    std::string path;                        // when not empty, PATH is exactly this
  };
  explicit Service(Options options);
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  pid_t pid() const { return pid_; }
  // What the service wrote on stdout / stderr so far.
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Waits for the process to end by itself and returns its exit status
  // (negated signal number for a signal).
  int wait_exit(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

 private:
  pid_t pid_ = -1;
  std::string stdout_path_;
  std::string stderr_path_;
  bool reaped_ = false;
};

// Directory where the fake docker records each call (one file per call,
// argv NUL-separated, stdin bytes, start/end times); emptied by clear_fake_log().
std::string fake_log_dir();
void clear_fake_log();

}  // namespace nimbrel::e2e
