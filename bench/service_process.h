#pragma once
// The service under test as a child of the benchmark: started with a chosen
// PATH, watched until it listens, its memory read from /proc, and stopped.

#include <sys/types.h>

#include <string>
#include <vector>

namespace nimbrel::bench {

struct Memory {
  double rss_mib = 0;   // VmRSS: resident now
  double peak_mib = 0;  // VmHWM: the most ever resident
};

class ServiceProcess {
 public:
  // Starts `binary` with `args`, this process's environment with PATH set to
  // `path`, stdout and stderr into files in `work_dir`. Returns once
  // 127.0.0.1:5001 accepts a connection; throws std::runtime_error (with the
  // service's stderr) when it exits first or does not listen within 10 s.
  ServiceProcess(const std::string& binary, const std::vector<std::string>& args,
                 const std::string& path, const std::string& work_dir);
  ~ServiceProcess();  // SIGTERM, then SIGKILL after 5 s; reaps it
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  // From the start of posix_spawn to the first accepted connection.
  double start_to_listening_ms() const { return start_to_listening_ms_; }
  Memory memory() const;

 private:
  pid_t pid_ = -1;
  std::string stderr_path_;
  double start_to_listening_ms_ = 0;
};

}  // namespace nimbrel::bench
