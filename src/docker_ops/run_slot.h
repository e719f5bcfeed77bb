#pragma once
// The one-at-a-time rule: at most one docker child exists at any moment, and
// requests that are ready to start one wait their turn in arrival order. The
// frame bounds the queue on the request's header (the router's wait queue,
// of kWaitLimit tickets beside the running one).
// Single-threaded by design: every use happens on the service's io_context.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <utility>

#include "util/async_lock.h"
#include "util/shutdown_roster.h"

namespace nimbrel::docker_ops {

// How many requests may wait beside the one whose command runs.
inline constexpr std::size_t kWaitLimit = 64;

class RunSlot {
 public:
  // Holding a lease is the right to run one child. Releasing it (by
  // destruction) hands the slot to the longest-waiting request.
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease() = default;

    // What the service's stop does to the holder's work (see
    // ShutdownRoster::Entry::set_stopper).
    void set_stopper(ShutdownRoster::Stopper stopper) {
      on_roster_.set_stopper(std::move(stopper));
    }

   private:
    friend class RunSlot;
    Lease(AsyncLock::Guard turn, ShutdownRoster::Entry on_roster)
        : turn_(std::move(turn)), on_roster_(std::move(on_roster)) {}
    AsyncLock::Guard turn_;  // released after the holder leaves the roster
    ShutdownRoster::Entry on_roster_;
  };

  // The requests waiting for the slot are on `roster`, and so is each
  // holder's work: its stop fails every waiting and later acquire().
  // REQUIRES: `roster` outlives the slot.
  explicit RunSlot(ShutdownRoster& roster);
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;

  // Completes at once when the slot is free and nobody waits, else when every
  // earlier caller has released it. A caller cancelled while waiting leaves
  // the queue and gets boost::system::system_error(operation_aborted), as
  // does every caller once the roster is stopping.
  boost::asio::awaitable<Lease> acquire();

  bool busy() const { return turns_.held(); }
  // Calls `callback` each time the slot becomes free (nobody holds it and
  // nobody waits for it).
  void on_free(std::function<void()> callback) { turns_.on_free(std::move(callback)); }
  std::size_t waiting() const { return turns_.waiting(); }

 private:
  ShutdownRoster& roster_;
  AsyncLock turns_;
  ShutdownRoster::Entry waiters_on_roster_;
};

}  // namespace nimbrel::docker_ops
