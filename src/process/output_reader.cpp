#include "process/output_reader.h"

namespace asio = boost::asio;

namespace nimbrel::process {

asio::awaitable<OutputEnd> read_output(ChildLifecycle& child, OutputPipe pipe, FairTurns& turns,
                                       std::span<char> buffer, const OutputConsumer& consume,
                                       ReadPlan plan) {
  for (int reads = 0;; ++reads) {
    if (plan.eager_reads > 0 && reads == plan.eager_reads) co_return OutputEnd::kWouldBlock;
    PipeRead read = child.read_now(pipe, buffer);
    if (read.error == asio::error::would_block) {
      if (plan.eager_reads > 0) co_return OutputEnd::kWouldBlock;
      if (co_await child.wait_readable(pipe)) co_return OutputEnd::kEnded;
      turns.polled();
      continue;
    }
    // The end of the output, a failed read, or the drain grace is over.
    if (read.error || read.size == 0) co_return OutputEnd::kEnded;
    std::size_t size = read.size;
    while (plan.gather && size < buffer.size()) {
      const PipeRead more = child.read_now(pipe, buffer.subspan(size));
      if (more.error || more.size == 0) break;  // seen again by the next read
      size += more.size;
    }
    turns.spent(size);
    if (!co_await consume(std::string_view(buffer.data(), size))) co_return OutputEnd::kStopped;
    if (turns.due() && !co_await turns.turn()) co_return OutputEnd::kEnded;
  }
}

}  // namespace nimbrel::process
