#include "docker_ops/execute_command.h"

#include <boost/json/object.hpp>
#include <exception>
#include <string>

#include "docker_ops/command_check.h"
#include "docker_ops/console_line.h"
#include "docker_ops/live_output.h"
#include "docker_ops/outcome.h"
#include "service/request_body.h"

namespace nimbrel::docker_ops {
namespace {

using service::http::status;
using service::Reply;

Reply error_record(status code, std::string_view text) {
  return service::json_reply({{"error", text}}, code);
}

}  // namespace

Reply command_outcome(RunResult run) {
  const OutcomeClass outcome =
      classify_outcome(run.exit_status, run.stderr_text.empty(), run.stdout_text.empty());
  Reply reply;
  reply.body.push_back(std::string("{\"success\":") + (outcome.success ? "true" : "false") +
                       ",\"stdout\":\"");
  service::append_pieces(reply.body, run.stdout_text.take_json_pieces());
  reply.body.emplace_back("\",\"stderr\":\"");
  service::append_pieces(reply.body, run.stderr_text.take_json_pieces());
  reply.body.push_back("\",\"type\":" + service::json_string(outcome.type) +
                       ",\"message\":" + service::json_string(outcome.message) +
                       ",\"returncode\":" + std::to_string(run.exit_status) + "}");
  return reply;
}

boost::asio::awaitable<Reply> execute_command(const service::Request& request,
                                              service::RunSlot& slot, std::ostream& console) {
  auto body = service::read_json_object(request.body());
  if (!body) co_return service::generic_failure(body.error());

  const boost::json::value* command = body->if_contains("textoComando");
  console << console_line(command) << std::flush;

  auto checked = check_command(command);
  if (checked.refusal) co_return std::move(*checked.refusal);
  auto& words = checked.arguments;

  try {
    if (wants_live_output(request)) {
      auto started = co_await DockerRun::start(slot, words, std::nullopt);
      if (!started) co_return error_record(status::internal_server_error, started.error());
      co_return live_output_reply(std::move(*started));
    }
    auto run = co_await run_docker(slot, words, std::nullopt);
    if (!run) co_return error_record(status::internal_server_error, run.error());
    co_return command_outcome(std::move(*run));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // the client went away
    co_return error_record(status::internal_server_error, e.what());
  } catch (const std::exception& e) {
    co_return error_record(status::internal_server_error, e.what());
  }
}

}  // namespace nimbrel::docker_ops
