#pragma once
// The one-at-a-time rule: at most one docker child exists at any moment, and
// requests that are ready to start one wait their turn in arrival order. The
// frame bounds the queue on the request's header (frame::WaitQueue, of
// kWaitLimit tickets beside the running one).
// Single-threaded by design: every use happens on the service's io_context.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>

#include "util/async_lock.h"

namespace nimbrel::docker_ops {

// How many requests may wait beside the one whose command runs.
inline constexpr std::size_t kWaitLimit = 64;

class RunSlot {
 public:
  // Holding a lease is the right to run one child. Releasing it (by
  // destruction) hands the slot to the longest-waiting request.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : slot_(other.slot_), turn_(std::move(other.turn_)) {
      other.slot_ = nullptr;
    }
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

    // What to do to the holder's work when the service shuts down: called
    // with force false first, then true if the work has not ended in time.
    void set_stopper(std::function<void(bool force)> stopper);

   private:
    friend class RunSlot;
    Lease(RunSlot* slot, AsyncLock::Guard turn) : slot_(slot), turn_(std::move(turn)) {}
    RunSlot* slot_;
    AsyncLock::Guard turn_;  // released after the destructor's body
  };

  RunSlot() = default;
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;

  // Completes at once when the slot is free and nobody waits, else when every
  // earlier caller has released it. A caller cancelled while waiting leaves
  // the queue and gets boost::system::system_error(operation_aborted), as
  // does every caller once shut_down() has been called.
  boost::asio::awaitable<Lease> acquire();

  // For shutdown: fails every waiting and later acquire(), and asks the
  // holder's stopper, if any, to end its work (gently unless `force`).
  void shut_down(bool force);

  bool busy() const { return turns_.held(); }
  // Calls `callback` each time the slot becomes free (nobody holds it and
  // nobody waits for it).
  void on_free(std::function<void()> callback) { turns_.on_free(std::move(callback)); }
  std::size_t waiting() const { return turns_.waiting(); }

 private:
  bool shutting_down_ = false;
  std::function<void(bool)> stopper_;
  AsyncLock turns_;
};

}  // namespace nimbrel::docker_ops
