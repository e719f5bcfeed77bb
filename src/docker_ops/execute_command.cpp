#include "docker_ops/execute_command.h"

#include <boost/json/object.hpp>
#include <string>

#include "docker_ops/command_check.h"
#include "docker_ops/console_line.h"
#include "docker_ops/live_output.h"
#include "docker_ops/out_of_memory.h"
#include "docker_ops/outcome.h"
#include "frame/request_body.h"

namespace nimbrel::docker_ops {
namespace {

using frame::http::status;
using frame::Reply;

// POST /execute's 500 for a command that could not be started or run to its
// end. Every kind of failure gets it: the contract fixes the status, so a
// command that cannot start for a bad argument (a NUL) is answered as one
// that cannot start for want of a process.
Reply run_failure(std::string_view text) {
  frame::WholeReply reply;
  reply.status = status::internal_server_error;
  reply.body = error_record(text);
  return reply;
}

}  // namespace

frame::WholeReply command_refusal(const CheckedCommand& checked) {
  if (*checked.refusal == CommandRefusal::kNotText) {
    return frame::generic_failure(checked.refusal_text);
  }
  frame::WholeReply reply;
  switch (*checked.refusal) {
    case CommandRefusal::kMissing:
      reply.status = status::bad_request;
      break;
    case CommandRefusal::kNotDocker:
      reply.status = status::forbidden;
      break;
    default:
      reply.status = status::internal_server_error;
      break;
  }
  reply.body = error_record(checked.refusal_text);
  return reply;
}

Reply command_reply(Result<RunResult> run) {
  if (!run) return run_failure(run.error());
  switch (run->end.ended_by) {
    case RunEndedBy::kOutputPassedLimit:
      return run_failure(output_limit_text(kOutputLimit));
    case RunEndedBy::kItself:
      break;
  }
  const int exit_status = run->end.exit_status;
  const OutcomeClass outcome =
      classify_outcome(exit_status, run->stderr_text.empty(), run->stdout_text.empty());
  frame::WholeReply reply;
  reply.body = outcome_record(outcome, exit_status, OutputMembers::kAfterSuccess,
                              run->stdout_text, run->stderr_text);
  reply.held = std::move(run->ended_run);
  return reply;
}

namespace {

// Runs the checked command: whole, or live when asked.
boost::asio::awaitable<Reply> run_command(const frame::Request& request, RunSlot& slot,
                                          process::Arguments command) {
  // No stdin, and the output limit. (Named: GCC 12 destroys a braced
  // temporary in a co_await's expression twice.)
  RunOptions options;
  if (wants_live_output(request)) {
    auto started = co_await DockerRun::start(slot, command, std::move(options));
    if (!started) co_return run_failure(started.error());
    co_return live_output_reply(std::move(*started));
  }
  auto run = co_await run_docker(slot, command, std::move(options));
  co_return command_reply(std::move(run));
}

}  // namespace

boost::asio::awaitable<Reply> execute_command(const frame::Request& request,
                                              RunSlot& slot, std::ostream& console) {
  auto body = frame::read_json_object(request.body());
  if (!body) co_return frame::generic_failure(body.error());

  const boost::json::value* command = body->if_contains("textoComando");
  console << console_line(command) << std::flush;

  auto checked = check_command(command);
  if (checked.refusal) co_return command_refusal(checked);

  co_return co_await answer_out_of_memory(
      run_command(request, slot, std::move(*checked.command)),
      [](std::string_view what) { return run_failure(what); });
}

}  // namespace nimbrel::docker_ops
