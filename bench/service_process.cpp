#include "service_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "http_client.h"

extern char** environ;

namespace nimbrel::bench {
namespace {

using Clock = std::chrono::steady_clock;

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value in kB of one "Name:   123 kB" line of /proc/PID/status, in MiB.
double status_field_mib(const std::string& status, const std::string& name) {
  const std::size_t at = status.find(name + ":");
  if (at == std::string::npos) throw std::runtime_error("no " + name + " in /proc status");
  return std::stod(status.substr(at + name.size() + 1)) / 1024.0;
}

}  // namespace

ServiceProcess::ServiceProcess(const std::string& binary, const std::vector<std::string>& args,
                               const std::string& path, const std::string& work_dir)
    : stderr_path_(work_dir + "/service.err") {
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "PATH=", 5) != 0) env_text.emplace_back(*entry);
  }
  env_text.push_back("PATH=" + path);
  std::vector<char*> env;
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_text{binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // A console line per command goes to stdout, as it would into a log file.
  const std::string stdout_path = work_dir + "/service.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);

  const auto started = Clock::now();
  const int error = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("cannot start " + binary + ": " + std::strerror(error));

  for (;;) {
    if (port_accepts()) break;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the service exited before listening; its stderr: " +
                               file_text(stderr_path_));
    }
    if (Clock::now() - started > std::chrono::seconds(10)) {
      throw std::runtime_error("the service does not listen after 10 s; its stderr: " +
                               file_text(stderr_path_));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  start_to_listening_ms_ =
      std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

ServiceProcess::~ServiceProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Memory ServiceProcess::memory() const {
  const std::string status = file_text("/proc/" + std::to_string(pid_) + "/status");
  return Memory{status_field_mib(status, "VmRSS"), status_field_mib(status, "VmHWM")};
}

}  // namespace nimbrel::bench
