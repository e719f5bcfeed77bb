// nimbrel: runs docker command lines posted over HTTP on 127.0.0.1:5001.

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "app/command_line.h"
#include "app/routes.h"
#include "app/shutdown.h"
#include "docker_ops/reply_memory.h"
#include "docker_ops/run_slot.h"
#include "docker_ops/terminal_limit.h"
#include "docker_ops/terminal.h"
#include "frame/listener.h"
#include "frame/peer_user.h"
#include "util/code_pages.h"
#include "util/console_output.h"
#include "util/shutdown_roster.h"
#include "util/size_text.h"
#include "util/users.h"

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

std::string describe_origins(const nimbrel::frame::Settings& settings) {
  if (settings.allow_origins.empty()) return "no cross-origin callers allowed";
  std::string text = "allowed origins:";
  for (const auto& origin : settings.allow_origins) text += " " + origin;
  return text;
}

std::string describe_users(const nimbrel::frame::Settings& settings) {
  using nimbrel::describe_user;
  if (settings.allow_any_user) return "every local user served, unchecked";
  std::string text = "serving the programs of " + describe_user(geteuid());
  for (const uid_t uid : settings.allow_users) text += ", " + describe_user(uid);
  return geteuid() == 0 ? text : text + " and root";
}

// Whether start-up moved the code onto huge pages, for the start-up line.
std::string describe_code_pages(const nimbrel::Result<std::size_t>& moved) {
  if (!moved) return "code on small pages: " + moved.error();
  return nimbrel::size_text(*moved) + " of code on huge pages";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nimbrel;
  ensure_standard_descriptors();
  auto command_line = app::parse_command_line(argc, argv);
  if (!command_line) {
    std::cerr << "nimbrel: " << command_line.error() << "\n";
    // A mistake in what the operator gave is told apart from a service that
    // could not get going.
    return command_line.kind() == FailureKind::kBadInput ? 2 : 1;
  }
  for (const auto& warning : command_line->warnings) std::cerr << "nimbrel: " << warning << "\n";
  switch (command_line->action) {
    case app::CommandLine::Action::kHelp:
      std::cout << command_line->help_text;
      return 0;
    case app::CommandLine::Action::kVersion:
      std::cout << "nimbrel " << NIMBREL_VERSION << "\n";
      return 0;
    case app::CommandLine::Action::kServe:
      break;
  }

  // Before any thread exists; where it cannot be done, the code stays where
  // it is and only runs a little slower. The start-up line says which.
  const auto code_pages = move_code_to_huge_pages();

  // Writes to a client or a child that went away must fail with EPIPE, not
  // end the service.
  std::signal(SIGPIPE, SIG_IGN);

  // Nothing is written through C's stdio: without the synchronisation the
  // standard streams (the help text, the messages on std::cerr) go from
  // their own buffers straight to write(2).
  std::ios::sync_with_stdio(false);

  // Without a working lookup every caller would be refused: say so now.
  if (!command_line->settings.allow_any_user) {
    if (auto checked = frame::check_peer_lookup(); !checked) {
      std::cerr << "nimbrel: cannot tell which user a caller is (" << checked.error()
                << "); --allow-any-user serves every local user without this check\n";
      return 1;
    }
  }

  try {
    // Declared before the io_context: coroutine frames destroyed with it may
    // still release a lease or read a route.
    ShutdownRoster roster;  // what a stop must end
    docker_ops::RunSlot run_slot(roster);
    // Terminals run beside the slot: a shell may stay open for hours.
    docker_ops::TerminalLimit terminals(docker_ops::kTerminalLimit, roster);
    frame::Router router(std::move(command_line->settings), nimbrel::app::kRunQueueCapacity);
    boost::asio::io_context io(1);
    docker_ops::ReplyMemory reply_memory(io.get_executor());
    // The console lines; a console that stops taking them never stops the loop.
    ConsoleOutput console(io.get_executor(), STDOUT_FILENO);
    nimbrel::app::add_routes(router, run_slot, terminals, console.stream());

    auto listener = frame::Listener::start(io, router);
    if (!listener) {
      std::cerr << "nimbrel: " << listener.error() << "\n";
      return 1;
    }
    std::cerr << "nimbrel " << NIMBREL_VERSION << " listening on http://" << frame::kHost << ":"
              << frame::kPort << " (" << describe_origins(router.settings()) << "; "
              << describe_users(router.settings()) << "; " << describe_code_pages(code_pages)
              << ")" << std::endl;

    nimbrel::app::stop_on_signals(io, **listener, run_slot, roster);
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "nimbrel: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
