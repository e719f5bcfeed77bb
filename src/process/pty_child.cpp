#include "process/pty_child.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "process/spawn.h"
#include "util/posix_error.h"

extern char** environ;

namespace nimbrel::process {
namespace {

// The service's environment, with the terminal type added when it names
// none: the browser's terminal understands what xterm does.
std::vector<char*> terminal_environment() {
  static char kTerm[] = "TERM=xterm-256color";
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.push_back(*entry);
  if (std::getenv("TERM") == nullptr) env.push_back(kTerm);
  env.push_back(nullptr);
  return env;
}

}  // namespace

Result<WindowSize> set_window_size(int master, WindowSize size) {
  winsize window{};
  window.ws_col = size.cols;
  window.ws_row = size.rows;
  if (ioctl(master, TIOCSWINSZ, &window) != 0) return Failure{posix_error("TIOCSWINSZ", errno)};
  return size;
}

Result<TerminalChild> start_on_terminal(const Arguments& arguments, WindowSize size) {
  UniqueFd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return Failure{posix_error("posix_openpt", errno)};
  if (grantpt(master.get()) != 0) return Failure{posix_error("grantpt", errno)};
  if (unlockpt(master.get()) != 0) return Failure{posix_error("unlockpt", errno)};
  char slave[128];
  if (const int error = ptsname_r(master.get(), slave, sizeof slave); error != 0) {
    return Failure{posix_error("ptsname_r", error)};
  }
  // Before the start, so the child's first look at its terminal sees it.
  if (auto set = set_window_size(master.get(), size); !set) return set.failure();

  std::vector<char*> args = arguments.exec_vector();
  std::vector<char*> env = terminal_environment();
  ChildPlan plan;
  plan.argv = args.data();
  plan.envp = env.data();
  // Opened in the child after setsid, without O_NOCTTY: a session leader's
  // first terminal becomes its controlling terminal, and the leader's group
  // the terminal's foreground group. The parent never holds the slave, so
  // the master reads end-of-file (EIO) once every process has let it go.
  plan.stdin_path = slave;
  plan.stdin_flags = O_RDWR;
  plan.new_session = true;
  auto spawned = spawn_child(plan);
  if (!spawned) return spawned.failure();

  // A session leader leads its process group too, as Child requires.
  return TerminalChild{Child(std::move(*spawned), arguments.program()), std::move(master)};
}

}  // namespace nimbrel::process
