#pragma once
// The service's console (its standard output) as a stream whose writes never
// wait. A terminal held with Ctrl-S, or a pipe that nobody reads, fills up;
// a plain blocking write would then stop the event loop, and with it every
// client and even the handling of SIGTERM.
//
// Each flush is one line. It goes out at once when the console takes it.
// When it does not, the rest waits in a backlog that is written as the
// console drains, in order. A line that would take the backlog past its limit
// is dropped whole: the console then misses lines, but never shows a torn one.
//
// Pipes, FIFOs and terminals are opened once more, through /proc/self/fd,
// for a file description of the service's own with O_NONBLOCK: setting it on
// the inherited description would also make the shell that shares the
// terminal see non-blocking reads and writes. A socket (the journal's, under
// systemd) cannot be opened again: it is written with MSG_DONTWAIT and,
// while lines wait, tried again every few milliseconds, since a watch by the
// event loop would set O_NONBLOCK on the shared description. Anything else
// (a regular file, or where the reopening fails) is written as before, with
// plain blocking writes.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>

namespace nimbrel {

class ConsoleOutput : private std::streambuf {
 public:
  static constexpr std::size_t kBacklogLimit = 1 << 20;

  // Writes to `fd`, which stays open and is never made non-blocking.
  // REQUIRES: `executor` runs on one thread and outlives this object.
  ConsoleOutput(boost::asio::any_io_executor executor, int fd,
                std::size_t backlog_limit = kBacklogLimit);
  ConsoleOutput(const ConsoleOutput&) = delete;
  ConsoleOutput& operator=(const ConsoleOutput&) = delete;
  // Offers what is still waiting once more, without waiting for it.
  ~ConsoleOutput() override;

  // Text put here is offered to the console at each flush.
  std::ostream& stream() { return stream_; }

  // Whether writes can wait on this console: false for a regular file or
  // where a description of its own could not be opened.
  bool never_waits() const { return mode_ != Mode::blocking; }
  std::size_t backlog_size() const { return backlog_.size(); }
  std::size_t dropped_lines() const { return dropped_lines_; }

 private:
  enum class Mode { blocking, own_description, socket };

  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

  // Writes from the front of the backlog until it is empty or the console
  // is full; returns false when the console is full.
  bool write_backlog();
  void wait_until_writable();

  Mode mode_ = Mode::blocking;
  int fd_;  // what is written: `fd`, or the description of our own
  std::optional<boost::asio::posix::stream_descriptor> watch_;  // own_description
  std::optional<boost::asio::steady_timer> retry_;              // socket
  std::size_t backlog_limit_;
  std::string line_;     // put since the last flush
  std::string backlog_;  // taken, not yet written
  bool waiting_ = false;
  std::size_t dropped_lines_ = 0;
  std::ostream stream_;
};

}  // namespace nimbrel
