#include "service_process.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "http_client.h"

namespace nimbrel::support {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }
[[noreturn]] void fail_errno(const std::string& what) {
  fail(what + ": " + std::strerror(errno));
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The value in kB of one "Name:   123 kB" line of /proc/PID/status, in MiB.
double status_field_mib(const std::string& status, const std::string& name) {
  const std::size_t at = status.find(name + ":");
  if (at == std::string::npos) fail("no " + name + " in /proc status");
  return std::stod(status.substr(at + name.size() + 1)) / 1024.0;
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

pid_t spawn(const Launch& launch) {
  std::vector<std::string> argv_strings = {launch.binary};
  argv_strings.insert(argv_strings.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env_strings = launch.env;
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_strings);
  const std::string& dir = launch.work_dir;
  std::string in_path = dir + "/service.stdin";
  std::string out_path = dir + "/service.stdout";
  std::string err_path = dir + "/service.stderr";
  std::ofstream(in_path).close();
  const bool odd = launch.odd_inheritance;
  const std::vector<int>& blocked = launch.blocked_signals;
  const std::vector<int>& ignored = launch.ignored_signals;
  const std::optional<rlimit> descriptor_limit = launch.descriptor_limit;
  const std::optional<uid_t> run_as = launch.run_as;
  const bool without_netlink = launch.without_netlink;
  const int stdout_fd = launch.stdout_fd;
  NetlinkDenial denial;
  const sock_fprog denial_program{8, denial.code};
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
    if (stdout_fd >= 0 && ::dup2(stdout_fd, 1) < 0) ::_exit(126);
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
    for (const int number : blocked) ::sigaddset(&mask, number);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    for (const int number : ignored) ::signal(number, SIG_IGN);
    ::signal(SIGPIPE, odd ? SIG_IGN : SIG_DFL);
    if (odd) ::signal(SIGINT, SIG_IGN);
    // What a shell's background job inherits, and easy to forget.
    if (odd) ::signal(SIGQUIT, SIG_IGN);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A read that fails (a /proc file of a process that has just ended) throws
  // from the stream buffer; that is a file that cannot be read too.
  try {
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  } catch (const std::ios_base::failure&) {
    return {};
  }
}

int decode_wait_status(int status) {
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

ServiceProcess::ServiceProcess(const Launch& launch)
    : work_dir_(launch.work_dir), started_(Clock::now()) {
  pid_ = spawn(launch);
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !reaped_) stop();
}

void ServiceProcess::wait_listening(milliseconds limit) {
  const auto deadline = started_ + limit;
  for (;;) {
    if (auto status = wait_for(milliseconds(0))) {
      fail("nimbrel ended with status " + std::to_string(*status) +
           " before listening on 127.0.0.1:5001; its stderr: [" + stderr_text() + "]");
    }
    if (port_accepts()) break;
    if (Clock::now() >= deadline) {
      fail("nimbrel does not listen on 127.0.0.1:5001 after " + std::to_string(limit.count()) +
           " ms; its stderr: [" + stderr_text() + "]");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  start_to_listening_ms_ = std::chrono::duration<double, std::milli>(Clock::now() - started_).count();
}

std::string ServiceProcess::stdout_text() const { return file_text(work_dir_ + "/service.stdout"); }
std::string ServiceProcess::stderr_text() const { return file_text(work_dir_ + "/service.stderr"); }

Memory ServiceProcess::memory() const {
  const std::string status = file_text("/proc/" + std::to_string(pid_) + "/status");
  return Memory{status_field_mib(status, "VmRSS"), status_field_mib(status, "VmHWM")};
}

std::optional<int> ServiceProcess::wait_for(milliseconds limit) {
  if (reaped_) fail("the service has already been reaped");
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return decode_wait_status(status);
    }
    if (r < 0 && errno != EINTR) fail_errno("waitpid");
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

int ServiceProcess::stop(milliseconds grace) {
  ::kill(pid_, SIGTERM);
  if (auto status = wait_for(grace)) return *status;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return decode_wait_status(status);
}

}  // namespace nimbrel::support
