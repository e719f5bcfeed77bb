#pragma once
// The one-at-a-time rule: at most one docker child exists at any moment, and
// requests that are ready to start one wait their turn in arrival order.
// Single-threaded by design: every use happens on the service's io_context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <list>

namespace nimbrel::service {

class RunSlot {
 public:
  // Holding a lease is the right to run one child. Releasing it (by
  // destruction) hands the slot to the longest-waiting request.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

   private:
    friend class RunSlot;
    explicit Lease(RunSlot* slot) : slot_(slot) {}
    RunSlot* slot_;
  };

  RunSlot() = default;
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;

  // Completes at once when the slot is free and nobody waits, else when every
  // earlier caller has released it. A caller cancelled while waiting leaves
  // the queue and gets boost::system::system_error(operation_aborted).
  boost::asio::awaitable<Lease> acquire();

  bool busy() const { return busy_; }
  std::size_t waiting() const { return waiters_.size(); }

 private:
  struct Waiter;
  void release();

  bool busy_ = false;
  std::list<Waiter*> waiters_;
};

}  // namespace nimbrel::service
