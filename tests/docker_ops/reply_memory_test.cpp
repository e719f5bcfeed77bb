#include "docker_ops/reply_memory.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>

namespace nimbrel::docker_ops {
namespace {

using namespace std::chrono_literals;

// Runs `io` until `done` holds, for at most a generous while.
template <typename Done>
bool run_until(boost::asio::io_context& io, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(5ms);
  }
  return done();
}

TEST(ReplyMemoryTest, ALargeOutputKeepsMemoryUntilTheServiceHasBeenIdle) {
  boost::asio::io_context io;
  ReplyMemory memory(io.get_executor(), 100ms);
  EXPECT_FALSE(memory.keeping());

  // A small output does not count, however it grows; a large one does,
  // from the read that takes it to kLargeOutput.
  ReplyMemory::note_collected(0, 64 * 1024);
  ReplyMemory::note_collected(64 * 1024, kLargeOutput - 1);
  EXPECT_FALSE(memory.keeping());
  ReplyMemory::note_collected(kLargeOutput - 1, kLargeOutput);
  EXPECT_TRUE(memory.keeping());

  ASSERT_TRUE(run_until(io, [&] { return !memory.keeping(); }));
  EXPECT_EQ(memory.given_back(), 1u);

  // Each large output starts a new idle period, and each ends in one give-back.
  ReplyMemory::note_large_output();
  EXPECT_TRUE(memory.keeping());
  ASSERT_TRUE(run_until(io, [&] { return !memory.keeping(); }));
  EXPECT_EQ(memory.given_back(), 2u);
}

TEST(ReplyMemoryTest, AnOutputCollectedForLongerThanTheIdleTimeKeepsItsMemory) {
  boost::asio::io_context io;
  ReplyMemory memory(io.get_executor(), 1s);
  // One output that grows by a MiB every 50 ms for 1.2 s: each MiB puts the
  // give-back off again.
  std::size_t collected = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 1200ms) {
    ReplyMemory::note_collected(collected, collected + kLargeOutput);
    collected += kLargeOutput;
    io.restart();
    io.run_for(50ms);
    EXPECT_TRUE(memory.keeping());
  }
  EXPECT_EQ(memory.given_back(), 0u);
}

TEST(ReplyMemoryTest, OutputsThatKeepComingPutTheGiveBackOff) {
  boost::asio::io_context io;
  ReplyMemory memory(io.get_executor(), 1s);
  const auto start = std::chrono::steady_clock::now();
  // Outputs every 50 ms for 600 ms: never a second apart, so nothing is given
  // back meanwhile, however late the loop runs.
  while (std::chrono::steady_clock::now() - start < 600ms) {
    ReplyMemory::note_large_output();
    io.restart();
    io.run_for(50ms);
    EXPECT_TRUE(memory.keeping());
  }
  EXPECT_EQ(memory.given_back(), 0u);
  ASSERT_TRUE(run_until(io, [&] { return !memory.keeping(); }));
  EXPECT_EQ(memory.given_back(), 1u);
}

}  // namespace
}  // namespace nimbrel::docker_ops
