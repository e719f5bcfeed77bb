#pragma once
// What the endpoints that run docker do when a run fails for want of memory.

#include <boost/asio/awaitable.hpp>
#include <new>
#include <utility>

#include "frame/replies.h"

namespace nimbrel::docker_ops {

// Awaits `work`, the handling of one request from the start of its run on.
// Its failures arrive as values, answered by the work itself; only running
// out of memory arrives as an exception, and is answered with
// `failed(what)`, the endpoint's own failure reply. A cancellation (the
// client left, the service stops) is not caught here: it goes on to the
// session.
template <typename Failed>
boost::asio::awaitable<frame::Reply> answer_out_of_memory(
    boost::asio::awaitable<frame::Reply> work, Failed failed) {
  try {
    co_return co_await std::move(work);
  } catch (const std::bad_alloc&) {
    co_return failed("out of memory while running the command");
  }
}

}  // namespace nimbrel::docker_ops
