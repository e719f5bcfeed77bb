#pragma once
// The one loop through which every output of a child is read (a collected
// reply, a live reply, a terminal, a child dropped while it stops), so that
// however fast a child writes, the other clients of the one thread get their
// turns.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <span>
#include <string_view>

#include "process/child_lifecycle.h"
#include "util/fair_turns.h"

namespace nimbrel::process {

// Takes one piece of output; the pipe is not read again until it completes,
// so a slow consumer slows the child down (its pipe fills) instead of growing
// memory. False stops the reading. It may spend turns of its own on `turns`
// (a long decode).
using OutputConsumer = std::function<boost::asio::awaitable<bool>(std::string_view bytes)>;

struct ReadPlan {
  // When not 0: at most this many reads, and only of what the pipe holds,
  // with nothing registered with the loop (a quick child's output and its
  // end); read_output then returns kWouldBlock unless it saw the end.
  int eager_reads = 0;
  // What the pipe holds after a read joins it before it is handed on: fewer,
  // larger pieces (a terminal's messages).
  bool gather = false;
};

enum class OutputEnd {
  kEnded,       // the pipe's end, a failed read, or cancelled
  kStopped,     // the consumer said no more
  kWouldBlock,  // eager reads only: the pipe is empty for now
};

// Reads `pipe` into `buffer` and hands each read to `consume`. The pipe is
// read directly while it holds something and waited on with the loop only
// when it is empty; after FairTurns' bound of reading and consuming the loop
// gets a real turn, whatever the pipe holds. A read small enough never costs
// a turn (or a system call) more.
boost::asio::awaitable<OutputEnd> read_output(ChildLifecycle& child, OutputPipe pipe,
                                              FairTurns& turns, std::span<char> buffer,
                                              const OutputConsumer& consume, ReadPlan plan = {});

}  // namespace nimbrel::process
