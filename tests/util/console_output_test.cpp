#include "util/console_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace nimbrel {
namespace {

// Line `i` of a test: its number, then filler up to `size` bytes with "\n".
std::string numbered_line(int i, std::size_t size) {
  char number[16];
  std::snprintf(number, sizeof number, "%05d ", i);
  std::string line = number;
  line.resize(size - 1, 'x');
  return line + "\n";
}

// Reads `reader` (made non-blocking) while the loop runs, until `enough`
// says so or five seconds have passed.
std::string drain(boost::asio::io_context& io, int reader,
                  const std::function<bool(const std::string&)>& enough) {
  ::fcntl(reader, F_SETFL, ::fcntl(reader, F_GETFL) | O_NONBLOCK);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!enough(got) && std::chrono::steady_clock::now() < deadline) {
    io.poll();
    io.restart();
    char buffer[65536];
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    if (n <= 0) ::usleep(200);
  }
  return got;
}

bool is_non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

struct Pair {
  int writer = -1;
  int reader = -1;
};

Pair small_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  return {fds[1], fds[0]};
}

Pair raw_terminal() {
  int master = -1;
  int slave = -1;
  termios raw{};
  ::cfmakeraw(&raw);  // bytes as written: no LF to CR LF on the way out
  EXPECT_EQ(::openpty(&master, &slave, nullptr, &raw, nullptr), 0);
  return {slave, master};
}

Pair small_socket() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const int size = 4096;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return {fds[0], fds[1]};
}

class ConsoleOutputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  boost::asio::io_context io;
};

// Far more than the console holds goes in without waiting, and comes out
// whole and in order once it is read; the descriptor handed over (shared
// with whoever else writes the terminal) never turns non-blocking.
TEST_F(ConsoleOutputTest, AFullConsoleNeverHoldsTheWriterAndGetsEveryLineInOrder) {
  const std::vector<std::pair<const char*, Pair (*)()>> consoles = {
      {"pipe", small_pipe}, {"terminal", raw_terminal}, {"socket", small_socket}};
  for (const auto& [kind, make] : consoles) {
    SCOPED_TRACE(kind);
    const Pair pair = make();
    std::string expected;
    {
      ConsoleOutput console(io.get_executor(), pair.writer);
      EXPECT_TRUE(console.never_waits());
      for (int i = 0; i < 300; ++i) {
        expected += numbered_line(i, 1000);
        console.stream() << numbered_line(i, 1000) << std::flush;
      }
      EXPECT_GT(console.backlog_size(), 0u) << "the console should have filled up";
      const std::string got =
          drain(io, pair.reader, [&](const std::string& s) { return s.size() >= expected.size(); });
      EXPECT_EQ(got, expected);
      EXPECT_EQ(console.backlog_size(), 0u);
      EXPECT_EQ(console.dropped_lines(), 0u);
    }
    EXPECT_FALSE(is_non_blocking(pair.writer));
    ::close(pair.writer);
    ::close(pair.reader);
  }
}

// Past its limit the backlog drops lines whole: what arrives is a run of
// whole lines in order, the first among them, and the console recovers.
TEST_F(ConsoleOutputTest, PastTheLimitLinesAreDroppedWholeAndLaterOnesStillArrive) {
  const Pair pipe = small_pipe();
  ConsoleOutput console(io.get_executor(), pipe.writer, 10'000);
  for (int i = 0; i < 100; ++i) console.stream() << numbered_line(i, 1000) << std::flush;
  EXPECT_LE(console.backlog_size(), 10'000u);
  EXPECT_GT(console.dropped_lines(), 0u);

  const std::size_t kept = 100 - console.dropped_lines();
  const std::string got =
      drain(io, pipe.reader, [&](const std::string& s) { return s.size() >= kept * 1000; });
  std::istringstream lines(got);
  std::string line;
  int last = -1;
  std::size_t count = 0;
  while (std::getline(lines, line)) {
    const int number = std::stoi(line.substr(0, 5));
    EXPECT_GT(number, last);
    EXPECT_EQ(line + "\n", numbered_line(number, 1000));
    if (count == 0) {
      EXPECT_EQ(number, 0);
    }
    last = number;
    ++count;
  }
  EXPECT_EQ(count, kept);
  EXPECT_EQ(console.backlog_size(), 0u);

  console.stream() << numbered_line(100, 1000) << std::flush;
  EXPECT_EQ(drain(io, pipe.reader, [](const std::string& s) { return s.size() >= 1000; }),
            numbered_line(100, 1000));
  ::close(pipe.writer);
  ::close(pipe.reader);
}

// A reader that leaves, before the lines or while they wait, takes nothing
// with it: the lines are lost, the writer goes on.
TEST_F(ConsoleOutputTest, AReaderThatLeavesLosesTheLinesAndNothingElse) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "before" : "while lines wait");
    const Pair pipe = small_pipe();
    if (before) ::close(pipe.reader);
    ConsoleOutput console(io.get_executor(), pipe.writer);
    for (int i = 0; i < 50; ++i) console.stream() << numbered_line(i, 1000) << std::flush;
    if (!before) {
      EXPECT_GT(console.backlog_size(), 0u);
      ::close(pipe.reader);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (console.backlog_size() > 0 && std::chrono::steady_clock::now() < deadline) {
      io.poll();
      io.restart();
      ::usleep(200);
    }
    EXPECT_EQ(console.backlog_size(), 0u);
    console.stream() << "one more\n" << std::flush;
    EXPECT_EQ(console.backlog_size(), 0u);
    ::close(pipe.writer);
  }
}

// A regular file is written through the description it came with, at its
// offset: what was written there before stays.
TEST_F(ConsoleOutputTest, ARegularFileIsWrittenWhereItsDescriptionStands) {
  char path[] = "/tmp/nimbrel-console-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  ::unlink(path);
  ASSERT_EQ(::write(file, "before\n", 7), 7);
  {
    ConsoleOutput console(io.get_executor(), file);
    EXPECT_FALSE(console.never_waits());
    console.stream() << "Comando recibido:  docker ps\n" << std::flush;
  }
  std::string got(64, '\0');
  got.resize(static_cast<std::size_t>(::pread(file, got.data(), got.size(), 0)));
  EXPECT_EQ(got, "before\nComando recibido:  docker ps\n");
  ::close(file);
}

}  // namespace
}  // namespace nimbrel
