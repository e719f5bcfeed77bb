#include "docker_ops/docker_login.h"

#include <boost/json/object.hpp>
#include <exception>
#include <string>
#include <vector>

#include "docker_ops/docker_run.h"
#include "docker_ops/given.h"
#include "service/request_body.h"

namespace nimbrel::docker_ops {
namespace {

using service::http::status;
using service::Reply;

Reply login_refusal(status code, std::string_view message) {
  return service::json_reply({{"success", false}, {"type", "error"}, {"message", message}}, code);
}

// The text of a member that must be text when given; throws on another kind,
// which the caller answers as a failure of the run.
std::string text_member(const boost::json::value* value, std::string_view name) {
  if (!value->is_string()) throw std::invalid_argument(std::string(name) + " must be a text");
  return std::string(value->get_string());
}

Reply login_outcome(RunResult run) {
  const bool success = run.exit_status == 0;
  Reply reply;
  reply.body.push_back(std::string("{\"success\":") + (success ? "true" : "false") +
                       ",\"type\":" + service::json_string(success ? "success" : "error") +
                       ",\"message\":" +
                       service::json_string(success ? kLoginSucceeded : kLoginFailed) +
                       ",\"stdout\":\"");
  service::append_pieces(reply.body, run.stdout_text.take_json_pieces());
  reply.body.emplace_back("\",\"stderr\":\"");
  service::append_pieces(reply.body, run.stderr_text.take_json_pieces());
  reply.body.push_back("\",\"returncode\":" + std::to_string(run.exit_status) + "}");
  return reply;
}

}  // namespace

boost::asio::awaitable<Reply> docker_login(const service::Request& request,
                                           service::RunSlot& slot) {
  auto body = service::read_json_object(request.body());
  if (!body) co_return service::generic_failure(body.error());

  const boost::json::value* username = body->if_contains("username");
  const boost::json::value* password = body->if_contains("password");
  const boost::json::value* registry = body->if_contains("registry");
  if (!is_given(username) || !is_given(password)) {
    co_return login_refusal(status::bad_request, kCredentialsRequired);
  }

  try {
    std::vector<std::string> arguments{"login", "-u", text_member(username, "username"),
                                       "--password-stdin"};
    std::string secret = text_member(password, "password");
    if (is_given(registry)) arguments.push_back(text_member(registry, "registry"));

    auto run = co_await run_docker(slot, arguments, std::move(secret));
    if (!run) co_return login_refusal(status::internal_server_error, run.error());
    co_return login_outcome(std::move(*run));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;  // the client went away
    co_return login_refusal(status::internal_server_error, e.what());
  } catch (const std::exception& e) {
    co_return login_refusal(status::internal_server_error, e.what());
  }
}

}  // namespace nimbrel::docker_ops
