#pragma once
// One client connection: requests read in turn, each decided by the router
// and answered in order, until the client leaves, a limit is passed, or the
// service stops. The session is the loop; its handlers run under a
// ClientWatch (frame/client_watch.h) and its replies go out through a
// ReplyWriter (frame/reply_writer.h).

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>

#include "frame/idle_connections.h"
#include "frame/request_parser.h"

namespace nimbrel::frame {

class Router;

// After a reply sent before the request was read whole (a refusal decided on
// the header, a request past a limit, another user's connection), how long
// and how much of what the client goes on sending is read and dropped before
// the connection closes, so that closing does not reset it before the client
// has read the reply (a client may send its whole body before it reads).
inline constexpr std::chrono::seconds kDiscardTime{2};
inline constexpr std::size_t kDiscardLimit = 16 * 1024 * 1024;

// How many empty lines may come before a request line; past them the
// connection gets 400. From the first of them the request has
// kRequestTimeout to arrive.
inline constexpr std::size_t kEmptyLinesBeforeRequest = 8;

// How many connections one user's programs may hold open at once, so that
// no user can take every connection the service accepts. At it, a new
// connection of that user closes that user's longest-idle keep-alive
// connection; when none is idle, the new one is closed at once.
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
  // Keep-alive connections waiting for their next request.
  IdleConnections idle;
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
