#include "docker_ops/docker_login.h"

#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "docker_ops/command_check.h"
#include "docker_ops/docker_run.h"
#include "docker_ops/given.h"
#include "docker_ops/out_of_memory.h"
#include "docker_ops/outcome.h"
#include "frame/request_body.h"

namespace nimbrel::docker_ops {
namespace {

using frame::http::status;
using frame::Reply;

Reply login_refusal(status code, std::string_view message) {
  frame::WholeReply reply;
  reply.status = code;
  reply.body = login_error_record(message);
  return reply;
}

// The text of a member that must be text when given; fails on another kind.
Result<std::string> text_member(const boost::json::value& value, std::string_view name) {
  if (!value.is_string()) return Failure{std::string(name) + " must be a text", FailureKind::kBadInput};
  return std::string(value.get_string());
}

// The reply to a login run: its outcome whatever docker's exit status, a
// 500 when docker could not be started or the service ended the run.
Reply login_reply(Result<RunResult> run) {
  if (!run) return login_refusal(status::internal_server_error, run.error());
  switch (run->end.ended_by) {
    case RunEndedBy::kOutputPassedLimit:
      return login_refusal(status::internal_server_error, output_limit_text(kOutputLimit));
    case RunEndedBy::kItself:
      break;
  }
  const int exit_status = run->end.exit_status;
  const bool success = exit_status == 0;
  const OutcomeClass outcome{success, success ? "success" : "error",
                             success ? kLoginSucceeded : kLoginFailed};
  frame::WholeReply reply;
  reply.body = outcome_record(outcome, exit_status, OutputMembers::kAfterMessage,
                              run->stdout_text, run->stderr_text);
  reply.held = std::move(run->ended_run);
  return reply;
}

// Runs docker login; the members are given.
boost::asio::awaitable<Reply> log_in(RunSlot& slot, const boost::json::value& username,
                                     const boost::json::value& password,
                                     const boost::json::value* registry) {
  auto user = text_member(username, "username");
  if (!user) co_return login_refusal(status::internal_server_error, user.error());
  auto secret = text_member(password, "password");
  if (!secret) co_return login_refusal(status::internal_server_error, secret.error());
  std::vector<std::string> arguments{"login", "-u", std::move(*user), "--password-stdin"};
  if (is_given(registry)) {
    auto address = text_member(*registry, "registry");
    if (!address) co_return login_refusal(status::internal_server_error, address.error());
    // After "--" it is docker's server argument whatever it begins with: a
    // registry such as "--help" or "-p=x" can never pass for an option.
    arguments.push_back("--");
    arguments.push_back(std::move(*address));
  }
  auto command = docker_command(std::move(arguments));
  if (!command) co_return login_refusal(status::internal_server_error, command.error());
  // Named: GCC 12 destroys a braced temporary in a co_await's expression
  // twice.
  RunOptions options{std::move(*secret)};
  auto run = co_await run_docker(slot, *command, std::move(options));
  co_return login_reply(std::move(run));
}

}  // namespace

boost::asio::awaitable<Reply> docker_login(const frame::Request& request,
                                           RunSlot& slot) {
  auto body = frame::read_json_object(request.body());
  if (!body) co_return frame::generic_failure(body.error());

  const boost::json::value* username = body->if_contains("username");
  const boost::json::value* password = body->if_contains("password");
  const boost::json::value* registry = body->if_contains("registry");
  if (!is_given(username) || !is_given(password)) {
    co_return login_refusal(status::bad_request, kCredentialsRequired);
  }

  co_return co_await answer_out_of_memory(
      log_in(slot, *username, *password, registry),
      [](std::string_view what) { return login_refusal(status::internal_server_error, what); });
}

}  // namespace nimbrel::docker_ops
