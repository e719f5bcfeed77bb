#include "docker_ops/live_output.h"

#include <boost/algorithm/string/erase.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/awaitable.hpp>
#include <string>

#include "docker_ops/outcome.h"
#include "service/json_members.h"
#include "util/async_lock.h"

namespace asio = boost::asio;

namespace nimbrel::docker_ops {
namespace {

// Turns each piece of output into one line and sends it. The two streams are
// read concurrently, so their lines take turns on the one connection.
class LiveSink final : public OutputSink {
 public:
  explicit LiveSink(service::ChunkWriter& writer) : writer_(writer) {}

  asio::awaitable<bool> output(OutputStream stream, std::string_view bytes) override {
    OutputText& text = this->text(stream);
    text.append(bytes);
    co_await send_pending(stream);
    co_return true;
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
        service::JsonMembers()
            .text("stream", stream == OutputStream::kStdout ? "stdout" : "stderr")
            .escaped_text("data", std::move(data))
            .close("\n");
    const auto turn = co_await write_turn_.lock();
    co_await writer_.write(std::move(line));
  }

  service::ChunkWriter& writer_;
  AsyncLock write_turn_;  // the two streams' lines take turns on one writer
  OutputText texts_[2];
  bool produced_[2] = {false, false};
};

asio::awaitable<void> produce(std::shared_ptr<DockerRun> run, service::ChunkWriter& writer) {
  LiveSink sink(writer);
  const int exit_status = co_await run->finish(sink);
  co_await sink.flush();
  const OutcomeClass outcome = classify_outcome(exit_status, !sink.produced(OutputStream::kStderr),
                                                !sink.produced(OutputStream::kStdout));
  co_await writer.write(service::JsonMembers()
                            .boolean("success", outcome.success)
                            .text("type", outcome.type)
                            .text("message", outcome.message)
                            .integer("returncode", exit_status)
                            .close("\n"));
}

// True when `parameters` (";"-separated, as after a media type) hold a
// weight of zero.
bool refuses_by_weight(std::string_view parameters) {
  while (!parameters.empty()) {
    parameters.remove_prefix(1);  // the ';'
    const auto next = parameters.find(';');
    std::string parameter(parameters.substr(0, next));
    parameters = next == std::string_view::npos ? std::string_view() : parameters.substr(next);
    boost::algorithm::erase_all(parameter, " ");
    if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') || parameter[1] != '=') {
      continue;
    }
    const std::string weight = parameter.substr(2);
    return !weight.empty() && weight.find_first_not_of("0.") == std::string::npos;
  }
  return false;
}

}  // namespace

bool wants_live_output(const service::Request& request) {
  const auto [first, last] = request.equal_range(service::http::field::accept);
  for (auto field = first; field != last; ++field) {
    std::string_view value = field->value();
    while (!value.empty()) {
      const auto comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      const auto semicolon = item.find(';');
      std::string type(item.substr(0, semicolon));
      boost::algorithm::trim(type);
      if (!boost::algorithm::iequals(type, kNdjson)) continue;
      // "q=0" means "not acceptable"; any other weight accepts it.
      const std::string_view parameters =
          semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon);
      if (!refuses_by_weight(parameters)) return true;
    }
  }
  return false;
}

service::Reply live_output_reply(std::unique_ptr<DockerRun> run) {
  service::Reply reply;
  reply.content_type = std::string(kNdjson);
  std::shared_ptr<DockerRun> shared(std::move(run));
  reply.stream = [shared](service::ChunkWriter& writer) { return produce(shared, writer); };
  return reply;
}

}  // namespace nimbrel::docker_ops
