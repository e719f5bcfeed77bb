#include "docker_ops/live_output.h"

#include <boost/asio/awaitable.hpp>
#include <string>

#include "docker_ops/outcome.h"
#include "frame/content_negotiation.h"
#include "frame/json_members.h"
#include "util/async_lock.h"

namespace asio = boost::asio;

namespace nimbrel::docker_ops {
namespace {

// Turns each piece of output into one line and sends it. The two streams are
// read concurrently, so their lines take turns on the one connection.
class LiveSink final : public OutputSink {
 public:
  explicit LiveSink(frame::ChunkWriter& writer) : writer_(writer) {}

  asio::awaitable<std::optional<RunEndedBy>> output(OutputStream stream, std::string_view bytes,
                                                    FairTurns& turns) override {
    co_await append_output(text(stream), bytes, turns);
    co_await send_pending(stream);
    co_return std::nullopt;  // a live reply has no limit
  }

  void end(OutputStream stream) override { text(stream).finish(); }

  // What end() left to say (a sequence cut short at the very end).
  asio::awaitable<void> flush() {
    co_await send_pending(OutputStream::kStdout);
    co_await send_pending(OutputStream::kStderr);
  }

  bool produced(OutputStream stream) const { return produced_[index(stream)]; }

 private:
  static std::size_t index(OutputStream stream) {
    return stream == OutputStream::kStdout ? 0 : 1;
  }
  OutputText& text(OutputStream stream) { return texts_[index(stream)]; }

  asio::awaitable<void> send_pending(OutputStream stream) {
    std::vector<std::string> data = text(stream).take_json_pieces();
    if (data.empty()) co_return;  // all held back, e.g. half a UTF-8 sequence
    produced_[index(stream)] = true;
    std::vector<std::string> line =
        frame::JsonMembers()
            .text("stream", stream == OutputStream::kStdout ? "stdout" : "stderr")
            .escaped_text("data", std::move(data))
            .close("\n");
    const auto turn = co_await write_turn_.lock();
    co_await writer_.write(std::move(line));
  }

  frame::ChunkWriter& writer_;
  AsyncLock write_turn_;  // the two streams' lines take turns on one writer
  OutputText texts_[2];
  bool produced_[2] = {false, false};
};

asio::awaitable<void> produce(std::shared_ptr<DockerRun> run, frame::ChunkWriter& writer) {
  LiveSink sink(writer);
  const int exit_status = (co_await run->finish(sink)).exit_status;
  co_await sink.flush();
  const OutcomeClass outcome = classify_outcome(exit_status, !sink.produced(OutputStream::kStderr),
                                                !sink.produced(OutputStream::kStdout));
  co_await writer.write(outcome_record(outcome, exit_status, "\n"));
}

}  // namespace

bool wants_live_output(const frame::Request& request) {
  std::vector<std::string_view> accept;
  const auto [first, last] = request.equal_range(frame::http::field::accept);
  for (auto field = first; field != last; ++field) accept.push_back(field->value());
  return frame::prefers_named(accept, kNdjson, "application/json");
}

frame::Reply live_output_reply(std::unique_ptr<DockerRun> run) {
  frame::StreamedReply reply;
  reply.content_type = std::string(kNdjson);
  std::shared_ptr<DockerRun> shared(std::move(run));
  reply.write_body = [shared](frame::ChunkWriter& writer) { return produce(shared, writer); };
  return reply;
}

}  // namespace nimbrel::docker_ops
