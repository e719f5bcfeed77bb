#pragma once
// The baseline every service figure is compared with: what a program that
// only wants docker's output does. posix_spawnp with stdin from /dev/null and
// pipes on stdout and stderr, both read to their end into memory, waitpid.

#include <string>
#include <vector>

namespace nimbrel::bench {

struct BareRun {
  int exit_status = 0;  // exit code, or the negated signal number
  std::string out;
  std::string err;
};

// Runs `argv[0]`, found on this process's PATH, to its end. Throws
// std::runtime_error when it cannot be started. REQUIRES: !argv.empty().
BareRun bare_run(const std::vector<std::string>& argv);

}  // namespace nimbrel::bench
