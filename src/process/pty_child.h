#pragma once
// Starting a program on a pseudo-terminal of its own, as a terminal window
// starts a shell. Linux only.

#include "process/arguments.h"
#include "process/child.h"
#include "process/unique_fd.h"
#include "util/result.h"

namespace nimbrel::process {

struct WindowSize {
  unsigned short cols = 0;
  unsigned short rows = 0;
  bool operator==(const WindowSize&) const = default;
};

struct TerminalChild {
  Child child;
  // The terminal's master side: what the child writes to its terminal is
  // read here, what is written here is the child's keyboard. Closing it
  // hangs the terminal up (the child's session gets SIGHUP).
  UniqueFd master;
};

// Starts `arguments.program()`, found on PATH, on a new pseudo-terminal of
// `size`, with no shell in between. The child leads a new session whose
// controlling terminal is that terminal (so its process group is the
// terminal's foreground group and gets the terminal's signals), has fds 0-2
// on it and no other descriptor, every signal at its default and none
// blocked, and the service's environment plus TERM=xterm-256color when that
// has no TERM. Fails, saying why, when no terminal can be had or the program
// cannot be found or started (see spawn_child).
// REQUIRES: size.cols > 0, size.rows > 0.
Result<TerminalChild> start_on_terminal(const Arguments& arguments, WindowSize size);

// Sets the window size of the terminal whose master is `master`; the
// terminal's foreground group gets SIGWINCH. Fails, saying why.
Result<WindowSize> set_window_size(int master, WindowSize size);

}  // namespace nimbrel::process
