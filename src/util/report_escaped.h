#pragma once
// The completion handler for a coroutine started with co_spawn whose failure
// nobody awaits: an exception that escaped it is written as one line to
// stderr, so it is never dropped unseen (as asio::detached would).

#include <exception>

namespace nimbrel {

class ReportEscaped {
 public:
  // `what` completes "nimbrel: <what> after an internal error".
  // REQUIRES: `what` is a literal or otherwise outlives the coroutine.
  explicit ReportEscaped(const char* what) : what_(what) {}

  void operator()(const std::exception_ptr& failure) const;

 private:
  const char* what_;
};

}  // namespace nimbrel
