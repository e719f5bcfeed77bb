#pragma once
// What both endpoints do with a failure of a run that arrives as an exception
// rather than as a value.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <utility>

#include "frame/replies.h"

namespace nimbrel::docker_ops {

// Awaits `work`, the handling of one request from the start of its run on.
// A failure that arrives as an exception (out of memory, a descriptor the
// loop cannot watch) is answered with `failed(what)`, the endpoint's own
// failure reply; cancellation (the client left, the service stops) goes on
// to the caller.
template <typename Failed>
boost::asio::awaitable<frame::Reply> answer_run_failures(
    boost::asio::awaitable<frame::Reply> work, Failed failed) {
  try {
    co_return co_await std::move(work);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return failed(e.what());
  } catch (const std::exception& e) {
    co_return failed(e.what());
  }
}

}  // namespace nimbrel::docker_ops
