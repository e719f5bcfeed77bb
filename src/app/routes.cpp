#include "app/routes.h"

#include <boost/asio/awaitable.hpp>

#include "app/openapi.h"
#include "docker_ops/docker_login.h"
#include "docker_ops/execute_command.h"
#include "docker_ops/terminal.h"

namespace nimbrel::app {

void add_routes(frame::App& app, docker_ops::RunSlot& run_slot, frame::Line& run_line,
                docker_ops::SessionLimit& terminals, std::ostream& console) {
  using frame::http::verb;
  using frame::Request;
  app.add_route(verb::post, "/docker-login",
                [&run_slot](const Request& request) {
                  return docker_ops::docker_login(request, run_slot);
                },
                run_line);
  app.add_route(verb::post, "/execute",
                [&run_slot, &console](const Request& request) {
                  return docker_ops::execute_command(request, run_slot, console);
                },
                run_line);
  app.add_route(verb::get, "/terminal", [&terminals, &console](const Request& request) {
    return docker_ops::open_terminal(request, terminals, console);
  });
  app.add_route(verb::get, "/openapi.json",
                [](const Request&) -> boost::asio::awaitable<frame::Reply> {
                  frame::Reply reply;
                  reply.body.emplace_back(openapi_document());
                  co_return reply;
                });
}

}  // namespace nimbrel::app
