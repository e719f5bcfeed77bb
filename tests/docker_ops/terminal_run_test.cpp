// A terminal run without any connection: a shell on a real pseudo-terminal,
// its output caught by a sink, its input queued as a client's would be.

#include "docker_ops/terminal_run.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "util/latch.h"
#include "util/use_tuple.h"

namespace nimbrel::docker_ops {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr WindowSize kSize{80, 24};

process::Arguments shell(const std::string& script) {
  return *process::Arguments::make({"/bin/sh", "-c", script});
}

class TerminalRunTest : public ::testing::Test {
 protected:
  std::unique_ptr<TerminalRun> start(const std::string& script) {
    auto run = TerminalRun::start(shell(script), kSize, io_.get_executor());
    EXPECT_TRUE(run) << run.error();
    return run ? std::move(*run) : nullptr;
  }

  // Runs `body` on the loop to its end (or for 20 s at most).
  void drive(std::function<asio::awaitable<void>()> body) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io_, body(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    io_.run_for(20s);
    ASSERT_TRUE(done) << "the run did not end";
    if (failure) std::rethrow_exception(failure);
  }

  asio::awaitable<void> pause(std::chrono::milliseconds time) {
    asio::steady_timer timer(io_, time);
    co_await timer.async_wait(kUseTuple);
  }

  // A sink that keeps every chunk.
  TerminalRun::OutputSink keep() {
    return [this](std::string_view chunk) -> asio::awaitable<bool> {
      output_.append(chunk);
      ++chunks_;
      co_return true;
    };
  }

  asio::io_context io_;
  std::string output_;
  std::size_t chunks_ = 0;
};

TEST_F(TerminalRunTest, TheOutcomeIsTheExitStatusAndWhetherAnythingWasWritten) {
  struct Case {
    const char* script;
    const char* output;
    int exit_status;
    bool produced_output;
  };
  const Case cases[] = {
      {"printf hello; exit 3", "hello", 3, true},
      {"printf 'two\\nlines\\n'", "two\r\nlines\r\n", 0, true},  // the terminal's own newlines
      {"exit 0", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    output_.clear();
    io_.restart();
    auto run = start(c.script);
    ASSERT_TRUE(run);
    TerminalOutcome outcome;
    drive([&]() -> asio::awaitable<void> { outcome = co_await run->run(keep()); });
    EXPECT_EQ(output_, c.output);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(outcome.produced_output, c.produced_output);
  }
}

TEST_F(TerminalRunTest, QueuedInputAndANewSizeReachTheChild) {
  auto run = start("read line; printf 'got:%s ' \"$line\"; read more; stty size");
  ASSERT_TRUE(run);
  TerminalOutcome outcome;
  drive([&]() -> asio::awaitable<void> {
    auto feed = [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await run->queue_input("hello\n"));
      EXPECT_TRUE(run->resize({100, 40}));
      EXPECT_TRUE(co_await run->queue_input("\n"));
    };
    auto both = co_await (run->run(keep()) && feed());
    outcome = both;
  });
  // The terminal echoes the input as the child's own output does.
  EXPECT_NE(output_.find("hello\r\n"), std::string::npos) << output_;
  EXPECT_NE(output_.find("got:hello "), std::string::npos) << output_;
  EXPECT_NE(output_.find("40 100"), std::string::npos) << output_;
  EXPECT_EQ(outcome.exit_status, 0);
}

TEST_F(TerminalRunTest, ASinkThatHoldsAChunkHoldsTheChildAndLosesNothing) {
  constexpr std::size_t kFlood = 1000 * 1000;
  auto run = start("head -c " + std::to_string(kFlood) + " /dev/zero");
  ASSERT_TRUE(run);
  Latch release(io_.get_executor());
  std::size_t chunks_while_held = 0;
  std::size_t received = 0;
  TerminalOutcome outcome;
  auto slow = [&](std::string_view chunk) -> asio::awaitable<bool> {
    received += chunk.size();
    ++chunks_;
    co_await release.wait();
    co_return true;
  };
  drive([&]() -> asio::awaitable<void> {
    auto hold_then_release = [&]() -> asio::awaitable<void> {
      co_await pause(300ms);
      chunks_while_held = chunks_;
      release.set();
    };
    auto both = co_await (run->run(slow) && hold_then_release());
    outcome = both;
  });
  // One chunk was read and then nothing more until the sink took it; the
  // child waited meanwhile, with its output in the terminal.
  EXPECT_EQ(chunks_while_held, 1u);
  EXPECT_EQ(received, kFlood);
  EXPECT_EQ(outcome.exit_status, 0);
}

TEST_F(TerminalRunTest, InputPastTheBacklogWaitsUntilTheInputIsClosed) {
  // A child that takes no input: the terminal's own buffers fill, then the
  // backlog.
  auto run = start("stty raw -echo; printf ready; exec sleep 30");
  ASSERT_TRUE(run);
  std::size_t queued = 0;
  bool waiting_one_returned = true;
  bool after_close = true;
  drive([&]() -> asio::awaitable<void> {
    auto feed = [&]() -> asio::awaitable<void> {
      while (output_.find("ready") == std::string::npos) co_await pause(10ms);
      const std::string message(64 * 1024, 'x');
      for (; queued < 100; ++queued) {
        auto sent = co_await (run->queue_input(message) || pause(500ms));
        if (sent.index() == 1) break;
        EXPECT_TRUE(std::get<0>(sent));
      }
      auto close_soon = [&]() -> asio::awaitable<void> {
        co_await pause(50ms);
        run->close_input();
      };
      waiting_one_returned = co_await (run->queue_input(message) && close_soon());
      after_close = co_await run->queue_input("y");
    };
    co_await (run->run(keep()) || feed());
    co_await run->end_gently();
  });
  // The backlog, and what the terminal and the writer hold beside it.
  EXPECT_GE(queued, kInputBacklog);
  EXPECT_LE(queued, kInputBacklog + 4);
  EXPECT_FALSE(waiting_one_returned);
  EXPECT_FALSE(after_close);
}

TEST_F(TerminalRunTest, ARunCancelledWhileTheChildLivesLeavesItToEndGently) {
  auto run = start("exec sleep 30");
  ASSERT_TRUE(run);
  bool cancelled = false;
  drive([&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io_, 100ms);
    auto raced = co_await (run->run(keep()) || timer.async_wait(kUseTuple));
    cancelled = raced.index() == 1;
    co_await run->end_gently();
  });
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace nimbrel::docker_ops
