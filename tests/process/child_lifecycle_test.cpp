// The child lifecycle driven through a stand-in child: the test decides when
// it ends, sees every signal sent to its group, and wakes its "pidfd" (an
// eventfd) when it likes, as the loop may for a descriptor whose number was
// reused.

#include "process/child_lifecycle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process/output_reader.h"

namespace asio = boost::asio;

namespace nimbrel::process {
namespace {

class FakeChild final : public ChildProcess {
 public:
  explicit FakeChild(int wake_fd) : wake_fd_(wake_fd) {}
  const std::string& program() const override { return program_; }
  void signal_group(int signal) const override {
    if (reaped_) return;
    signals_.push_back(signal);
    if (on_signal) on_signal(signal);
  }
  std::optional<int> try_reap() override {
    if (status_) reaped_ = true;
    return status_;
  }
  std::optional<int> ended_status() override { return status_; }
  bool reaped() const override { return reaped_; }
  bool ended() const override { return status_.has_value(); }

  // The child ends with `status`; its pidfd becomes readable.
  void end(int status) {
    status_ = status;
    wake();
  }
  // The pidfd reads as readable without an end.
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }

  std::function<void(int)> on_signal;
  mutable std::vector<int> signals_;

 private:
  int wake_fd_;
  std::string program_ = "prog";
  std::optional<int> status_;
  bool reaped_ = false;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe output_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class ChildLifecycleTest : public ::testing::Test {
 protected:
  // A lifecycle on pipes around a stand-in; `fake_` stays valid while it lives.
  std::unique_ptr<ChildLifecycle> on_pipes() {
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    auto fake = std::make_unique<FakeChild>(wake.get());
    fake_ = fake.get();
    PipeEnds ends{std::move(out_.read), std::move(err_.read), UniqueFd(), std::move(wake)};
    auto life = ChildLifecycle::on_pipes(std::move(fake), std::move(ends), io_.get_executor());
    EXPECT_TRUE(life.ok());
    return std::move(*life);
  }

  // Reads `pipe` to its end; what it read.
  static asio::awaitable<void> read_to_end(ChildLifecycle& life, OutputPipe pipe,
                                           std::string& text) {
    std::array<char, 4096> chunk;
    FairTurns turns(life.executor());
    const OutputConsumer keep = [&text](std::string_view bytes) -> asio::awaitable<bool> {
      text.append(bytes);
      co_return true;
    };
    co_await read_output(life, pipe, turns, chunk, keep);
  }

  // Runs `work` on the loop until it ends, or for at most `limit`.
  void run(std::function<asio::awaitable<void>()> work,
           std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    bool done = false;
    asio::co_spawn(io_, std::move(work), [&](std::exception_ptr error) {
      done = true;
      if (error) std::rethrow_exception(error);
    });
    io_.run_for(limit);
    EXPECT_TRUE(done) << "still running after " << limit.count() << " ms";
  }

  // Calls `step` on the loop after `delay`.
  void after(std::chrono::milliseconds delay, std::function<void()> step) {
    auto timer = std::make_shared<asio::steady_timer>(io_, delay);
    timer->async_wait([timer, step](const boost::system::error_code&) { step(); });
  }

  asio::io_context io_;
  Pipe out_ = output_pipe();
  Pipe err_ = output_pipe();
  FakeChild* fake_ = nullptr;
};

// A wake of the pidfd is a hint: the group is killed only once the child has
// really ended, and then before it is reaped (its zombie still holds the
// group id). The output written before the end is read whole.
TEST_F(ChildLifecycleTest, TheGroupIsKilledOnlyOnceTheChildHasReallyEnded) {
  auto life = on_pipes();
  std::string out;
  std::string err;
  std::optional<int> status;
  std::vector<int> signals_at_end;
  after(std::chrono::milliseconds(20), [&] { fake_->wake(); });
  after(std::chrono::milliseconds(80), [&] {
    signals_at_end = fake_->signals_;
    ASSERT_EQ(::write(out_.write.get(), "out", 3), 3);
    out_.write.reset();
    err_.write.reset();
    fake_->end(3);
  });
  run([&]() -> asio::awaitable<void> {
    status = co_await life->run_to_exit(
        [&]() -> asio::awaitable<void> {
          co_await read_to_end(*life, OutputPipe::kStdout, out);
          co_await read_to_end(*life, OutputPipe::kStderr, err);
        }());
  });
  EXPECT_EQ(status, 3);
  EXPECT_EQ(out, "out");
  EXPECT_TRUE(signals_at_end.empty()) << "signalled before its end: " << signals_at_end.size();
  EXPECT_EQ(fake_->signals_, std::vector<int>{SIGKILL});
  EXPECT_TRUE(life->reaped());
}

// Asked to end, a child on pipes gets SIGTERM and one on a terminal SIGHUP
// first, as a hung-up session does; a second ask sends nothing. Its output
// is read and dropped until it is reaped, so it can write while it stops.
TEST_F(ChildLifecycleTest, AGentleEndAsksOnceAndDrainsTheOutputUntilTheReap) {
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipes");
    std::unique_ptr<ChildLifecycle> life;
    int stop_writer = -1;
    if (terminal) {
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      auto fake = std::make_unique<FakeChild>(wake.get());
      fake_ = fake.get();
      auto made = ChildLifecycle::on_terminal(std::move(fake), UniqueFd(pair[0]), std::move(wake),
                                              io_.get_executor());
      ASSERT_TRUE(made.ok()) << made.error();
      life = std::move(*made);
      stop_writer = pair[1];
    } else {
      out_ = output_pipe();
      err_ = output_pipe();
      life = on_pipes();
      stop_writer = out_.write.release();
      err_.write.reset();
    }
    // Like a container's client, it writes while it stops, more than a pipe
    // holds, then ends.
    std::thread stopping;
    fake_->on_signal = [&, stop_writer](int signal) {
      if (signal != SIGTERM) return;
      stopping = std::thread([&, stop_writer] {
        const std::string block(16 * 1024, 's');
        for (int i = 0; i < 16; ++i) {
          pollfd room{stop_writer, POLLOUT, 0};
          while (::write(stop_writer, block.data(), block.size()) < 0) ::poll(&room, 1, 100);
        }
        ::close(stop_writer);
        asio::post(io_, [&] { fake_->end(143); });
      });
    };
    run([&]() -> asio::awaitable<void> {
      life->ask_to_end();
      co_await life->end_gently();
    });
    if (stopping.joinable()) stopping.join();
    EXPECT_TRUE(life->reaped());
    const std::vector<int> expected =
        terminal ? std::vector<int>{SIGHUP, SIGTERM, SIGKILL} : std::vector<int>{SIGTERM, SIGKILL};
    EXPECT_EQ(fake_->signals_, expected);
    life.reset();
    io_.restart();
  }
}

}  // namespace
}  // namespace nimbrel::process
