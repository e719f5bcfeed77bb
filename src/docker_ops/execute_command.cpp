#include "docker_ops/execute_command.h"

#include <boost/json/object.hpp>
#include <string>

#include "docker_ops/command_check.h"
#include "docker_ops/console_line.h"
#include "docker_ops/out_of_memory.h"
#include "docker_ops/records.h"
#include "docker_ops/live_output.h"
#include "docker_ops/outcome.h"
#include "frame/request_body.h"

namespace nimbrel::docker_ops {
namespace {

using frame::http::status;
using frame::Reply;

// A refused command as POST /execute answers it.
Reply refusal_reply(const CommandRefusal& refusal) {
  switch (refusal.kind) {
    case CommandRefusal::Kind::kNotGiven:
      return error_reply(status::bad_request, refusal.text);
    case CommandRefusal::Kind::kNotText:
      return frame::generic_failure(refusal.text);
    case CommandRefusal::Kind::kNotDocker:
      return error_reply(status::forbidden, refusal.text);
    case CommandRefusal::Kind::kCannotSplit:
      break;
  }
  return error_reply(status::internal_server_error, refusal.text);
}

}  // namespace

Reply command_outcome(RunResult run) {
  const OutcomeClass outcome =
      classify_outcome(run.exit_status, run.stderr_text.empty(), run.stdout_text.empty());
  Reply reply;
  reply.body = command_outcome_record(outcome, run.exit_status, run.stdout_text.take_json_pieces(),
                                      run.stderr_text.take_json_pieces());
  return reply;
}

namespace {

// Runs the checked words after "docker": whole, or live when asked. A run
// that fails (docker not startable, output past the limit) is a 500 with the
// error record.
boost::asio::awaitable<Reply> run_command(const frame::Request& request, RunSlot& slot,
                                          std::vector<std::string> words) {
  if (wants_live_output(request)) {
    auto started = co_await DockerRun::start(slot, words, std::nullopt);
    if (!started) co_return error_reply(status::internal_server_error, started.error());
    co_return live_output_reply(std::move(*started));
  }
  auto run = co_await run_docker(slot, words, std::nullopt);
  if (!run) co_return error_reply(status::internal_server_error, run.error());
  co_return command_outcome(std::move(*run));
}

}  // namespace

boost::asio::awaitable<Reply> execute_command(const frame::Request& request,
                                              RunSlot& slot, std::ostream& console) {
  auto body = frame::read_json_object(request.body());
  if (!body) co_return frame::generic_failure(body.error());

  const boost::json::value* command = body->if_contains("textoComando");
  console << console_line(command) << std::flush;

  auto checked = check_command(command);
  if (checked.refusal) co_return refusal_reply(*checked.refusal);

  co_return co_await answer_out_of_memory(
      run_command(request, slot, std::move(checked.arguments)),
      [](std::string_view what) { return error_reply(status::internal_server_error, what); });
}

}  // namespace nimbrel::docker_ops
