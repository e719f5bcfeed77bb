#include "docker_ops/reply_memory.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>

#include "docker_ops/output_text.h"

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

  // A small output does not count; a large one, collected, does.
  OutputText small;
  small.append(std::string(64 * 1024, 'x'));
  EXPECT_FALSE(memory.keeping());
  OutputText large;
  for (int i = 0; i < 4; ++i) large.append(std::string(1024 * 1024, 'x'));
  EXPECT_TRUE(memory.keeping());

  ASSERT_TRUE(run_until(io, [&] { return !memory.keeping(); }));
  EXPECT_EQ(memory.given_back(), 1u);

  // Each large output starts a new idle period, and each ends in one give-back.
  ReplyMemory::note_large_output();
  EXPECT_TRUE(memory.keeping());
  ASSERT_TRUE(run_until(io, [&] { return !memory.keeping(); }));
  EXPECT_EQ(memory.given_back(), 2u);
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
