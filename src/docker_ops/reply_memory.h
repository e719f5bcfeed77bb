#pragma once
// The memory of large replies, kept between requests and given back once the
// service has been idle.
//
// A collected output of tens of MiB is written into memory the C library
// returns to the system as soon as the reply has gone out, so the next large
// reply touches fresh pages again; on a virtual machine each first touch of a
// page is a fault that costs more than decoding the bytes written to it.
// While large outputs come, freed memory stays in the heap and the next one
// reuses it; once none has come for a while, it is given back (malloc_trim),
// so an idle service is back at its idle size.
// Single-threaded: every use happens on the service's io_context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>

namespace nimbrel::docker_ops {

// How long after the last large output its memory is given back.
inline constexpr std::chrono::seconds kReplyMemoryIdle{30};
// Outputs from this size on are large: their text is kept in pieces of a MiB.
inline constexpr std::size_t kLargeOutput = 1024 * 1024;

class ReplyMemory {
 public:
  // Becomes the one that collecting sinks tell of large outputs (see
  // note_collected). Also keeps a piece of a large output out of mmap, so
  // that freeing it leaves it in the heap to be kept or given back.
  explicit ReplyMemory(const boost::asio::any_io_executor& executor,
                       std::chrono::steady_clock::duration idle = kReplyMemoryIdle);
  ~ReplyMemory();
  ReplyMemory(const ReplyMemory&) = delete;
  ReplyMemory& operator=(const ReplyMemory&) = delete;

  // A large output is being collected: freed memory is kept from now until
  // `idle` has passed without another. No-op without a ReplyMemory.
  static void note_large_output();
  // An output being collected whole has grown from `before` to `after`
  // bytes: a large output (note_large_output) once it reaches
  // kLargeOutput, and again at each further kLargeOutput, so one that is
  // collected for longer than `idle` keeps its memory all the same.
  static void note_collected(std::size_t before, std::size_t after);

  // True while freed memory is kept.
  bool keeping() const { return keeping_; }
  // How many times memory has been given back.
  std::size_t given_back() const { return given_back_; }

 private:
  void keep();
  void arm();
  void give_back();

  std::chrono::steady_clock::duration idle_;
  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point deadline_;
  bool keeping_ = false;
  bool armed_ = false;
  std::size_t given_back_ = 0;
};

}  // namespace nimbrel::docker_ops
