// nimbrel: runs docker command lines posted over HTTP on 127.0.0.1:5001.

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "docker_ops/docker_login.h"
#include "docker_ops/execute_command.h"
#include "docker_ops/terminal.h"
#include "service/openapi.h"
#include "service/peer_user.h"
#include "service/run_slot.h"
#include "service/server.h"
#include "service/session_limit.h"
#include "service/settings.h"
#include "service/shutdown.h"

namespace {

// A child's pipes must never land on 0, 1 or 2, and docker's output must not
// go to a closed descriptor: make sure the three standard ones are open.
void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      const int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd != fd && null_fd >= 0) close(null_fd);
    }
  }
}

std::string describe_origins(const nimbrel::service::Settings& settings) {
  if (settings.allow_origins.empty()) return "no cross-origin callers allowed";
  std::string text = "allowed origins:";
  for (const auto& origin : settings.allow_origins) text += " " + origin;
  return text;
}

std::string describe_users(const nimbrel::service::Settings& settings) {
  using nimbrel::service::describe_user;
  if (settings.allow_any_user) return "every local user served, unchecked";
  std::string text = "serving the programs of " + describe_user(geteuid());
  for (const uid_t uid : settings.allow_users) text += ", " + describe_user(uid);
  return geteuid() == 0 ? text : text + " and root";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nimbrel;
  ensure_standard_descriptors();
  auto command_line = service::parse_command_line(argc, argv);
  if (!command_line) {
    std::cerr << "nimbrel: " << command_line.error() << "\n";
    return 2;
  }
  for (const auto& warning : command_line->warnings) std::cerr << "nimbrel: " << warning << "\n";
  switch (command_line->action) {
    case service::CommandLine::Action::kHelp:
      std::cout << command_line->help_text;
      return 0;
    case service::CommandLine::Action::kVersion:
      std::cout << "nimbrel " << NIMBREL_VERSION << "\n";
      return 0;
    case service::CommandLine::Action::kServe:
      break;
  }

  // Writes to a client or a child that went away must fail with EPIPE, not
  // end the service.
  std::signal(SIGPIPE, SIG_IGN);

  // Without a working lookup every caller would be refused: say so now.
  if (!command_line->settings.allow_any_user) {
    if (auto checked = service::check_peer_lookup(); !checked) {
      std::cerr << "nimbrel: cannot tell which user a caller is (" << checked.error()
                << "); --allow-any-user serves every local user without this check\n";
      return 1;
    }
  }

  try {
    // Declared before the io_context: coroutine frames destroyed with it may
    // still release a lease or read a route.
    service::RunSlot run_slot;
    // Terminals run beside the slot: a shell may stay open for hours.
    service::SessionLimit terminals(docker_ops::kTerminalLimit);
    service::App app(std::move(command_line->settings));
    boost::asio::io_context io(1);
    app.add_route(service::http::verb::post, "/docker-login",
                  [&run_slot](const service::Request& request) {
                    return docker_ops::docker_login(request, run_slot);
                  },
                  run_slot);
    app.add_route(service::http::verb::post, "/execute",
                  [&run_slot](const service::Request& request) {
                    return docker_ops::execute_command(request, run_slot, std::cout);
                  },
                  run_slot);
    app.add_route(service::http::verb::get, "/terminal",
                  [&terminals](const service::Request& request) {
                    return docker_ops::open_terminal(request, terminals, std::cout);
                  });
    app.add_route(service::http::verb::get, "/openapi.json",
                  [](const service::Request&) -> boost::asio::awaitable<service::Reply> {
                    service::Reply reply;
                    reply.body.emplace_back(service::openapi_document());
                    co_return reply;
                  });

    auto listener = service::Listener::start(io, app);
    if (!listener) {
      std::cerr << "nimbrel: " << listener.error() << "\n";
      return 1;
    }
    std::cerr << "nimbrel " << NIMBREL_VERSION << " listening on http://" << service::kHost << ":"
              << service::kPort << " (" << describe_origins(app.settings()) << "; "
              << describe_users(app.settings()) << ")" << std::endl;

    service::stop_on_signals(io, **listener, run_slot, terminals);
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "nimbrel: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
