#include "docker_ops/docker_run.h"

#include <array>
#include <chrono>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "docker_ops/reply_memory.h"
#include "process/output_reader.h"
#include "util/report_escaped.h"
#include "util/size_text.h"
#include "util/use_tuple.h"

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace nimbrel::docker_ops {
namespace {

using process::Child;
using process::ChildLifecycle;
using process::kReadChunk;
using process::OutputPipe;
using process::StdinMode;

// One output stream of a run: read until its end, or until the sink gives up.
struct StreamReader {
  StreamReader(OutputPipe read_from, OutputStream fed_to) : pipe(read_from), stream(fed_to) {}
  OutputPipe pipe;
  OutputStream stream;
  bool done = false;
  // Set when the sink ended the run.
  std::optional<RunEndedBy> ended_by;
  // Each read goes here: one buffer for the stream's eager reads and the
  // rest.
  std::array<char, kReadChunk> chunk;
};

// How many reads a stream gets before it is registered with the loop: a
// quick command's output and its end.
constexpr int kReadsBeforeWatching = 4;

// Feeds `reader`'s pipe to `sink` until it ends. With `eager`, only what the
// pipe holds now (a quick child has often written and closed it already), in
// at most kReadsBeforeWatching reads.
asio::awaitable<void> read_stream(ChildLifecycle& child, StreamReader& reader, OutputSink& sink,
                                  FairTurns& turns, bool eager) {
  // A stream that ended in the eager reads is not read, or ended, again.
  if (reader.done) co_return;
  // One pointer held, so the consumer fits inside std::function, allocating
  // nothing.
  struct Feed {
    StreamReader& reader;
    OutputSink& sink;
    FairTurns& turns;
  } feed{reader, sink, turns};
  const process::OutputConsumer consume =
      [to = &feed](std::string_view bytes) -> asio::awaitable<bool> {
    to->reader.ended_by = co_await to->sink.output(to->reader.stream, bytes, to->turns);
    co_return !to->reader.ended_by;
  };
  const process::ReadPlan plan{eager ? kReadsBeforeWatching : 0};
  const process::OutputEnd end =
      co_await process::read_output(child, reader.pipe, turns, reader.chunk, consume, plan);
  if (end == process::OutputEnd::kWouldBlock) co_return;
  if (end == process::OutputEnd::kStopped) child.kill();
  reader.done = true;
  sink.end(reader.stream);
}

asio::awaitable<void> write_stdin(asio::posix::stream_descriptor& pipe, std::string_view bytes) {
  if (pipe.is_open()) {
    // EPIPE (the child exited or closed stdin unread) is not a failure.
    co_await asio::async_write(pipe, asio::buffer(bytes), kUseTuple);
    boost::system::error_code ignored;
    pipe.close(ignored);
  }
}

// Ends a command whose client went away (see ChildLifecycle::end_gently),
// holding the slot until it is reaped, so no two children ever overlap.
asio::awaitable<void> end_gently(std::unique_ptr<ChildLifecycle> child,
                                 RunSlot::Lease /* held until the child is reaped */) {
  co_await child->end_gently();
}

// A read is decoded in slices this large, so that a slow decode (bytes that
// are not UTF-8) can give the loop a turn within it.
constexpr std::size_t kDecodeSlice = 4 * 1024;

}  // namespace

asio::awaitable<void> append_output(OutputText& text, std::string_view bytes, FairTurns& turns) {
  while (!bytes.empty()) {
    const std::string_view slice = bytes.substr(0, kDecodeSlice);
    text.append(slice);
    bytes.remove_prefix(slice.size());
    if (!bytes.empty() && turns.due() && !co_await turns.turn()) {
      // Cancelled: the rest is decoded without turns, so the text stays whole.
      text.append(bytes);
      co_return;
    }
  }
}

namespace {

// Collects both streams whole, within the run's output limit.
class CollectingSink final : public OutputSink {
 public:
  CollectingSink(RunResult& result, std::size_t limit) : result_(result), limit_(limit) {}

  asio::awaitable<std::optional<RunEndedBy>> output(OutputStream stream, std::string_view bytes,
                                                    FairTurns& turns) override {
    if (used_ + bytes.size() > limit_) co_return RunEndedBy::kOutputPassedLimit;
    ReplyMemory::note_collected(used_, used_ + bytes.size());
    used_ += bytes.size();
    co_await append_output(text(stream), bytes, turns);
    co_return std::nullopt;
  }
  void end(OutputStream stream) override { text(stream).finish(); }

 private:
  OutputText& text(OutputStream stream) {
    return stream == OutputStream::kStdout ? result_.stdout_text : result_.stderr_text;
  }
  RunResult& result_;
  std::size_t limit_;
  std::size_t used_ = 0;
};

}  // namespace

DockerRun::DockerRun(std::unique_ptr<ChildLifecycle> child, RunSlot::Lease lease,
                     RunOptions options)
    : child_(std::move(child)), lease_(std::move(lease)), options_(std::move(options)) {
  // At shutdown the command is asked to end like any other (killed by its
  // lifecycle if it has not after the grace period); its reply still goes
  // out.
  lease_.set_stopper([this] { child_->ask_to_end(); });
}

asio::awaitable<Result<std::unique_ptr<DockerRun>>> DockerRun::start(
    RunSlot& slot, const process::Arguments& command, RunOptions options) {
  auto lease = co_await slot.acquire();
  auto started = Child::start(command, options.stdin_text ? StdinMode::kPipe : StdinMode::kNull);
  if (!started) co_return started.failure();
  auto child = ChildLifecycle::on_pipes(std::move(*started), co_await asio::this_coro::executor);
  if (!child) co_return child.failure();
  co_return std::make_unique<DockerRun>(std::move(*child), std::move(lease), std::move(options));
}

void DockerRun::hand_over() noexcept {
  // Nobody waits for this result any more, and the child is being asked to
  // end already; the stopper must only no longer point at this run.
  const auto executor = child_->executor();
  lease_.set_stopper([child = child_.get()] { child->ask_to_end(); });
  asio::co_spawn(executor, end_gently(std::move(child_), std::move(lease_)),
                 ReportEscaped("stopped ending a command nobody waits for"));
}

asio::awaitable<RunEnd> DockerRun::finish(OutputSink& sink) {
  // However this wait ends early (a cancellation: the client left or could
  // not be written to), the child is handed on to be ended gently.
  struct HandOverUnlessEnded {
    DockerRun& run;
    ~HandOverUnlessEnded() {
      if (!run.child_->ended()) run.hand_over();
    }
  } hand_over_unless_ended{*this};
  StreamReader out{OutputPipe::kStdout, OutputStream::kStdout};
  StreamReader err{OutputPipe::kStderr, OutputStream::kStderr};
  // Both streams share the run's turns: together they never hold the loop
  // for longer than one stream may.
  FairTurns turns(child_->executor());
  // The first reason the sink gave, if it gave one.
  const auto ended_by = [&] {
    return out.ended_by.value_or(err.ended_by.value_or(RunEndedBy::kItself));
  };
  const std::optional<std::string>& stdin_text = options_.stdin_text;
  if (!stdin_text) {
    // Most runs have no stdin, and a quick one is over by now: both streams
    // read to their end and the child ended, with nothing awaited together.
    co_await read_stream(*child_, out, sink, turns, true);
    co_await read_stream(*child_, err, sink, turns, true);
    if (out.done && err.done) co_return RunEnd{co_await child_->exit_status(), ended_by()};
  }
  asio::awaitable<void> streams = read_stream(*child_, out, sink, turns, false) &&
                                  read_stream(*child_, err, sink, turns, false);
  if (stdin_text) streams = std::move(streams) && write_stdin(child_->stdin_pipe(), *stdin_text);
  const int exit_status = co_await child_->run_to_exit(std::move(streams));
  co_return RunEnd{exit_status, ended_by()};
}

std::string output_limit_text(std::size_t limit) {
  return "the command's output passed the limit of " + size_text(limit) +
         "; the command was ended";
}

asio::awaitable<Result<RunResult>> run_docker(RunSlot& slot,
                                              const process::Arguments& command,
                                              RunOptions options) {
  const std::size_t limit = options.output_limit;
  auto run = co_await DockerRun::start(slot, command, std::move(options));
  if (!run) co_return run.failure();
  RunResult result;
  CollectingSink sink(result, limit);
  result.end = co_await (*run)->finish(sink);
  // A child seen ended at the first look is reaped, with the kill of what
  // is left of its group, once the reply is out; one reaped already still
  // has its pipes and registrations to put away, which can wait as well.
  result.ended_run = std::move(*run);
  co_return result;
}

}  // namespace nimbrel::docker_ops
