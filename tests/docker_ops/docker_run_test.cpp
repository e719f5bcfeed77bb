#include "docker_ops/docker_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>

#include "docker_ops/command_check.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace nimbrel::docker_ops {
namespace {

// A `docker` on PATH that does what its first word says.
constexpr const char* kScript = R"(#!/bin/sh
case "$1" in
  both) printf '%s' "$2"; printf '%s' "$3" >&2; exit "$4" ;;
  big) head -c 60000 /dev/zero | tr '\0' o; printf e >&2 ;;
  helper) printf out; sleep 30 & ;;
  quiet-helper) sleep 30 < /dev/null > /dev/null 2>&1 & echo $! > "$2" ;;
  heeds-term) trap 'echo term >> "$2"; exit 3' TERM; echo ready; while :; do sleep 1 & wait; done ;;
  deaf-to-term) trap 'echo term >> "$2"' TERM; echo ready; while :; do sleep 1 & wait; done ;;
esac
)";

class DockerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/nimbrel-docker-run.XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    const fs::path script = dir_ / "docker";
    std::ofstream(script) << kScript;
    fs::permissions(script, fs::perms::owner_all);
    const char* path = ::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // Starts the command, lets it end (or reach its wait) before the first
  // read, then collects its output.
  Result<RunResult> run_late(std::vector<std::string> arguments) {
    asio::io_context io;
    ShutdownRoster roster;
    RunSlot slot(roster);
    std::optional<Result<RunResult>> outcome;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          RunOptions options;
          auto run = co_await DockerRun::start(slot, *docker_command(arguments), std::move(options));
          if (!run) {
            outcome = run.failure();
            co_return;
          }
          // Blocks the loop on purpose: nothing is read meanwhile.
          ::usleep(300'000);
          RunResult result;
          struct Collect final : OutputSink {
            RunResult& result;
            explicit Collect(RunResult& r) : result(r) {}
            asio::awaitable<std::optional<RunEndedBy>> output(OutputStream stream,
                                                              std::string_view bytes,
                                                              FairTurns&) override {
              (stream == OutputStream::kStdout ? result.stdout_text : result.stderr_text)
                  .append(bytes);
              co_return std::nullopt;
            }
            void end(OutputStream stream) override {
              (stream == OutputStream::kStdout ? result.stdout_text : result.stderr_text).finish();
            }
          } sink(result);
          result.end = co_await (*run)->finish(sink);
          outcome = std::move(result);
        },
        [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        });
    io.run();
    return std::move(*outcome);
  }

  fs::path dir_;
  std::string old_path_;
};

// A child that has written and exited before anything reads its pipes: all
// its bytes are still read, on both streams, with its exit status.
TEST_F(DockerRunTest, ChildThatEndedBeforeTheFirstReadIsReadWhole) {
  struct Case {
    std::vector<std::string> arguments;
    std::string out, err;
    int status;
  };
  const Case cases[] = {
      {{"both", "", "", "0"}, "", "", 0},
      {{"both", "out", "", "0"}, "out", "", 0},
      {{"both", "", "err", "7"}, "", "err", 7},
      {{"both", "out", "err", "3"}, "out", "err", 3},
      {{"big"}, std::string(60000, 'o'), "e", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.out.substr(0, 10) + " " + c.err);
    auto result = run_late(c.arguments);
    ASSERT_TRUE(result) << result.failure().text;
    EXPECT_EQ(result->stdout_text.json_escaped(), c.out);
    EXPECT_EQ(result->stderr_text.json_escaped(), c.err);
    EXPECT_EQ(result->end.exit_status, c.status);
  }
}

// docker has exited, its helper still holds the pipes: the helper is killed
// with the group and the run ends, long before the helper would.
TEST_F(DockerRunTest, HelperHoldingThePipesAfterDockerEndedDoesNotHoldTheRun) {
  const auto begin = std::chrono::steady_clock::now();
  auto result = run_late({"helper"});
  ASSERT_TRUE(result) << result.failure().text;
  EXPECT_EQ(result->stdout_text.json_escaped(), "out");
  EXPECT_EQ(result->end.exit_status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
}

// docker has exited, its helper left in the group with no pipe open: the
// run is over at once, and the helper is killed with the group by the end.
TEST_F(DockerRunTest, HelperLeftInTheGroupIsKilledWhenTheRunIsReleased) {
  const std::string pid_file = (dir_ / "helper.pid").string();
  auto result = run_late({"quiet-helper", pid_file});
  ASSERT_TRUE(result) << result.failure().text;
  EXPECT_EQ(result->end.exit_status, 0);
  pid_t helper = 0;
  std::ifstream(pid_file) >> helper;
  ASSERT_GT(helper, 0);
  const auto running = [helper] {
    std::ifstream stat("/proc/" + std::to_string(helper) + "/stat");
    std::string pid, name, state;
    return static_cast<bool>(stat >> pid >> name >> state) && state != "Z" && state != "X";
  };
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (running() && std::chrono::steady_clock::now() < limit) ::usleep(10'000);
  EXPECT_FALSE(running()) << "the helper outlived the run";
  if (running()) ::kill(helper, SIGKILL);
}

// The service's stop reaches a run through the roster alone: the command is
// asked to end once, however often the stop comes, and one that does not is
// killed by its own lifecycle after the grace period, with nothing else
// sending SIGKILL.
TEST_F(DockerRunTest, StopAsksTheRunOnceAndItsLifecycleKillsOneThatStays) {
  struct Case {
    std::string mode;
    int status;
  };
  const Case cases[] = {
      {"heeds-term", 3},
      {"deaf-to-term", -SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string notes = (dir_ / (c.mode + ".notes")).string();
    asio::io_context io;
    ShutdownRoster roster;
    RunSlot slot(roster);
    // Stops the service, twice, as soon as the command says it is ready.
    struct StopOnOutput final : OutputSink {
      ShutdownRoster& roster;
      explicit StopOnOutput(ShutdownRoster& r) : roster(r) {}
      asio::awaitable<std::optional<RunEndedBy>> output(OutputStream, std::string_view,
                                                        FairTurns&) override {
        roster.stop();
        roster.stop();
        co_return std::nullopt;
      }
      void end(OutputStream) override {}
    } sink(roster);
    const std::vector<std::string> arguments = {c.mode, notes};
    std::optional<int> status;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          RunOptions options;
          auto run = co_await DockerRun::start(slot, *docker_command(arguments), std::move(options));
          if (run) status = (co_await (*run)->finish(sink)).exit_status;
        },
        [](std::exception_ptr error) {
          if (error) std::rethrow_exception(error);
        });
    io.run();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    std::ifstream noted(notes);
    const std::string text((std::istreambuf_iterator<char>(noted)), {});
    EXPECT_EQ(text, "term\n") << "SIGTERM once, before anything else";
  }
}

// Bytes that are not UTF-8 decode slowly where the CPU has no AVX2 (the
// portable scan): a large read of them lets other work run between its
// slices, and the text comes out as from one append.
TEST(AppendOutputTest, ALargeReadOfBinaryGivesOtherWorkTurnsAndTheSameText) {
  std::mt19937 random(99);
  std::string bytes(1024 * 1024, '\0');
  for (char& c : bytes) c = static_cast<char>(random());

  asio::io_context io;
  OutputText sliced(OutputScan::kPortable);
  bool appended = false;
  int turns_meanwhile = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        FairTurns turns(io.get_executor());
        turns.spent(0);  // as the read that brought the bytes starts the turn's clock
        co_await append_output(sliced, bytes, turns);
        appended = true;
      },
      asio::detached);
  // Another client's work: it counts the turns it gets before the append ends.
  std::function<void()> other = [&] {
    if (appended) return;
    ++turns_meanwhile;
    asio::post(io, other);
  };
  asio::post(io, other);
  io.run();
  sliced.finish();

  OutputText whole(OutputScan::kPortable);
  whole.append(bytes);
  whole.finish();
  EXPECT_TRUE(appended);
  EXPECT_GT(turns_meanwhile, 10);
  EXPECT_EQ(sliced.json_escaped(), whole.json_escaped());
}

}  // namespace
}  // namespace nimbrel::docker_ops
