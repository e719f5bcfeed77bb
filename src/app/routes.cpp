#include "app/routes.h"

#include <boost/asio/awaitable.hpp>

#include "app/openapi.h"
#include "docker_ops/docker_login.h"
#include "docker_ops/execute_command.h"
#include "docker_ops/terminal.h"

namespace nimbrel::app {

void add_routes(frame::Router& router, docker_ops::RunSlot& run_slot,
                docker_ops::TerminalLimit& terminals, std::ostream& console) {
  using frame::Admission;
  using frame::BodyPolicy;
  using frame::http::verb;
  using frame::Request;
  router.add_route({verb::post, "/docker-login",
                    [&run_slot](const Request& request) {
                      return docker_ops::docker_login(request, run_slot);
                    },
                    BodyPolicy::kRead, Admission::kQueued});
  router.add_route({verb::post, "/execute",
                    [&run_slot, &console](const Request& request) {
                      return docker_ops::execute_command(request, run_slot, console);
                    },
                    BodyPolicy::kRead, Admission::kQueued});
  router.add_route(verb::get, "/terminal", [&terminals, &console](const Request& request) {
    return docker_ops::open_terminal(request, terminals, console);
  });
  router.add_route(verb::get, "/openapi.json",
                   [](const Request&) -> boost::asio::awaitable<frame::Reply> {
                     frame::WholeReply reply;
                     reply.body.emplace_back(openapi_document());
                     co_return reply;
                   });
}

}  // namespace nimbrel::app
