#pragma once
// One client connection: requests read in turn, each decided by the router
// and answered in order, until the client leaves, a limit is passed, or the
// service stops.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>

#include "frame/request_parser.h"

namespace nimbrel::frame {

class Router;

// After a refusal sent before a body was read, how long the rest of what the
// client sends is read and dropped, so that closing does not reset the
// connection before the client has read the refusal.
inline constexpr std::chrono::seconds kDiscardTime{2};

// How many connections one user's programs may hold open at once, so that
// no user can take every connection the service accepts; past it, a new
// connection of that user is closed at once.
inline constexpr std::size_t kConnectionsPerUser = 256;

// What the listener and its sessions share. It may outlive the listener:
// sessions end only as the loop is torn down.
struct Traffic {
  std::size_t open = 0;       // connections
  std::size_t in_flight = 0;  // requests read and not yet answered in full
  bool stopping = false;      // finish what is in flight, then close
  // Open connections by the uid they count under (Caller::owner).
  std::unordered_map<uid_t, std::size_t> per_user;
  BodyMemory bodies;  // what kept request bodies take
  // Called each time in_flight drops to zero.
  std::function<void()> on_quiet;
};

// Serves `socket` until it closes. Every failure ends this connection only:
// an exception escapes only what the connection's own code cannot handle,
// and the caller's completion handler reports it.
// REQUIRES: `router` outlives the coroutine.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              const Router& router,
                                              std::shared_ptr<Traffic> traffic);

}  // namespace nimbrel::frame
