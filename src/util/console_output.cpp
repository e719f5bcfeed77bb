#include "util/console_output.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <chrono>

namespace nimbrel {

ConsoleOutput::ConsoleOutput(boost::asio::any_io_executor executor, int fd,
                             std::size_t backlog_limit)
    : fd_(fd), backlog_limit_(backlog_limit), stream_(this) {
  struct stat console {};
  if (::fstat(fd, &console) != 0) return;
  if (S_ISSOCK(console.st_mode)) {
    retry_.emplace(executor);
    mode_ = Mode::socket;
  } else if (S_ISFIFO(console.st_mode) || S_ISCHR(console.st_mode)) {
    // O_NOCTTY: a terminal opened here must not become the service's
    // controlling terminal.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (own < 0) return;
    struct stat opened {};
    if (::fstat(own, &opened) != 0 || opened.st_dev != console.st_dev ||
        opened.st_ino != console.st_ino || opened.st_rdev != console.st_rdev) {
      ::close(own);
      return;
    }
    watch_.emplace(executor, own);
    fd_ = own;
    mode_ = Mode::own_description;
  }
}

ConsoleOutput::~ConsoleOutput() {
  if (!backlog_.empty()) write_backlog();
}

ConsoleOutput::int_type ConsoleOutput::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    line_.push_back(traits_type::to_char_type(c));
  }
  return traits_type::not_eof(c);
}

std::streamsize ConsoleOutput::xsputn(const char* s, std::streamsize n) {
  line_.append(s, static_cast<std::size_t>(n));
  return n;
}

int ConsoleOutput::sync() {
  if (line_.empty()) return 0;
  // A line is taken whole or not at all; an empty backlog takes any line.
  if (backlog_.empty() || backlog_.size() + line_.size() <= backlog_limit_) {
    backlog_ += line_;
  } else {
    ++dropped_lines_;
  }
  line_.clear();
  if (!waiting_ && !write_backlog()) wait_until_writable();
  return 0;
}

bool ConsoleOutput::write_backlog() {
  while (!backlog_.empty()) {
    const char* data = backlog_.data();
    const std::size_t size = backlog_.size();
    const ssize_t put = mode_ == Mode::socket ? ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                              : ::write(fd_, data, size);
    if (put > 0) {
      backlog_.erase(0, static_cast<std::size_t>(put));
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && mode_ != Mode::blocking) {
      return false;
    }
    // A console that takes nothing more (its reader gone, its terminal hung
    // up) loses what waits for it, as a blocking write would.
    backlog_.clear();
  }
  return true;
}

void ConsoleOutput::wait_until_writable() {
  waiting_ = true;
  auto then = [this](boost::system::error_code error) {
    // Aborted only when the watch or the timer goes with this object.
    if (error == boost::asio::error::operation_aborted) return;
    waiting_ = false;
    // On another error the backlog stays; the next line tries again.
    if (error) return;
    if (!write_backlog()) wait_until_writable();
  };
  if (watch_) {
    watch_->async_wait(boost::asio::posix::stream_descriptor::wait_write, then);
  } else {
    retry_->expires_after(std::chrono::milliseconds(5));
    retry_->async_wait(then);
  }
}

}  // namespace nimbrel
