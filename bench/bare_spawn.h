#pragma once
// The baselines every service figure is compared with: what a program that
// only wants docker's output does. posix_spawnp with stdin from /dev/null and
// pipes on stdout and stderr, both read to their end into memory, waitpid;
// the same with a minimal clone in place of posix_spawnp; and for large
// outputs, the output read into a fresh buffer, or passed through `cat`.

#include <cstddef>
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

// The same with clone(CLONE_VM | CLONE_VFORK | CLONE_PIDFD) and execve along
// PATH in the child, as little as a start can do: no signal reset, no group.
BareRun bare_clone_run(const std::vector<std::string>& argv);

// Runs `argv` as bare_run does and reads its stdout into one fresh buffer of
// `capacity` bytes, allocated for this run (so each page is touched for the
// first time by the read); stderr is dropped. Returns the bytes read.
std::size_t bare_read_fresh(const std::vector<std::string>& argv, std::size_t capacity);

// Runs `argv` with its stdout piped into `cat`, whose own stdout this process
// reads to its end into one reused buffer: moving the bytes through two pipes
// and a second program, and nothing else. Returns the bytes read.
std::size_t bare_through_cat(const std::vector<std::string>& argv);

}  // namespace nimbrel::bench
