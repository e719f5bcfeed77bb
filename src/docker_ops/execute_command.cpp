#include "docker_ops/execute_command.h"

#include <boost/json/object.hpp>
#include <string>

#include "docker_ops/command_check.h"
#include "docker_ops/console_line.h"
#include "docker_ops/run_failures.h"
#include "docker_ops/live_output.h"
#include "docker_ops/outcome.h"
#include "frame/json_members.h"
#include "frame/request_body.h"

namespace nimbrel::docker_ops {
namespace {

using frame::http::status;
using frame::Reply;

Reply error_record(status code, std::string_view text) {
  return frame::json_reply({{"error", text}}, code);
}

}  // namespace

Reply command_outcome(RunResult run) {
  const OutcomeClass outcome =
      classify_outcome(run.exit_status, run.stderr_text.empty(), run.stdout_text.empty());
  frame::WholeReply reply;
  reply.body = frame::JsonMembers()
                   .boolean("success", outcome.success)
                   .escaped_text("stdout", run.stdout_text.take_json_pieces())
                   .escaped_text("stderr", run.stderr_text.take_json_pieces())
                   .text("type", outcome.type)
                   .text("message", outcome.message)
                   .integer("returncode", run.exit_status)
                   .close();
  return reply;
}

namespace {

// Runs the checked words after "docker": whole, or live when asked.
boost::asio::awaitable<Reply> run_command(const frame::Request& request, RunSlot& slot,
                                          std::vector<std::string> words) {
  if (wants_live_output(request)) {
    auto started = co_await DockerRun::start(slot, words, std::nullopt);
    if (!started) co_return error_record(status::internal_server_error, started.error());
    co_return live_output_reply(std::move(*started));
  }
  auto run = co_await run_docker(slot, words, std::nullopt);
  if (!run) co_return error_record(status::internal_server_error, run.error());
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
  if (checked.refusal) co_return std::move(*checked.refusal);

  co_return co_await answer_run_failures(
      run_command(request, slot, std::move(checked.arguments)),
      [](std::string_view what) { return error_record(status::internal_server_error, what); });
}

}  // namespace nimbrel::docker_ops
