// Run by the fake docker on a terminal: reports what a program sees of its
// terminal, then (with "wait") answers lines typed at it and window changes.
//
// First line: "tty=A,B,C leader=L foreground=F size=COLSxROWS term=TERM fds=LIST"
// (A-C: isatty of fds 0-2; L: leads its session; F: its group is the
// terminal's foreground group). With "wait", each typed line gets
// "got:LINE", "raw" gets the bytes ff fe 1b 5b 30 6d unchanged, "exit N"
// ends with status N, and each SIGWINCH prints "size=COLSxROWS".

#include <dirent.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t window_changed = 0;

void on_winch(int) { window_changed = 1; }

std::string size_text() {
  winsize window{};
  ioctl(0, TIOCGWINSZ, &window);
  return "size=" + std::to_string(window.ws_col) + "x" + std::to_string(window.ws_row);
}

std::string open_fds() {
  std::string list;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    if (!list.empty()) list += ",";
    list += entry->d_name;
  }
  closedir(dir);
  return list;
}

void say(const std::string& text) {
  const std::string line = text + "\n";
  [[maybe_unused]] ssize_t n = write(1, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  const char* term = std::getenv("TERM");
  say("tty=" + std::to_string(isatty(0)) + "," + std::to_string(isatty(1)) + "," +
      std::to_string(isatty(2)) + " leader=" + std::to_string(getsid(0) == getpid()) +
      " foreground=" + std::to_string(tcgetpgrp(0) == getpgrp()) + " " + size_text() +
      " term=" + (term ? term : "") + " fds=" + open_fds());
  if (argc < 2 || std::strcmp(argv[1], "wait") != 0) return 0;

  struct sigaction action {};
  action.sa_handler = on_winch;  // no SA_RESTART: read() returns EINTR
  sigaction(SIGWINCH, &action, nullptr);
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = read(0, &c, 1);
    if (window_changed) {
      window_changed = 0;
      say(size_text());
    }
    if (n == 0) return 0;
    if (n < 0) continue;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line == "raw") {
      [[maybe_unused]] ssize_t w = write(1, "\xff\xfe\x1b[0m", 6);
    } else if (line.rfind("exit ", 0) == 0) {
      return std::atoi(line.c_str() + 5);
    } else {
      say("got:" + line);
    }
    line.clear();
  }
}
