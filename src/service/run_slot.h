#pragma once
// The one-at-a-time rule: at most one docker child exists at any moment, and
// requests that are ready to start one wait their turn in arrival order. The
// line is bounded: a request takes a place in it as soon as its header has
// arrived, before its body is read, so the bound also caps the memory that
// waiting bodies hold.
// Single-threaded by design: every use happens on the service's io_context.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>

namespace nimbrel::service {

// How many requests may wait beside the one whose command runs.
inline constexpr std::size_t kWaitLimit = 64;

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

    // What to do to the holder's work when the service shuts down: called
    // with force false first, then true if the work has not ended in time.
    void set_stopper(std::function<void(bool force)> stopper);

   private:
    friend class RunSlot;
    explicit Lease(RunSlot* slot) : slot_(slot) {}
    RunSlot* slot_;
  };

  // A request's place in the line, from its header until its reply has gone
  // out. Releasing it (by destruction) makes room for another.
  class Place {
   public:
    Place(Place&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    ~Place();

   private:
    friend class RunSlot;
    explicit Place(RunSlot* slot) : slot_(slot) {}
    RunSlot* slot_;
  };

  RunSlot() = default;
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;

  // Completes at once when the slot is free and nobody waits, else when every
  // earlier caller has released it. A caller cancelled while waiting leaves
  // the queue and gets boost::system::system_error(operation_aborted), as
  // does every caller once shut_down() has been called.
  boost::asio::awaitable<Lease> acquire();

  // A place, or nullopt when one request and kWaitLimit more already hold
  // places: the caller is refused at once instead of waiting.
  std::optional<Place> take_place();

  // For shutdown: fails every waiting and later acquire(), and asks the
  // holder's stopper, if any, to end its work (gently unless `force`).
  void shut_down(bool force);

  bool busy() const { return busy_; }
  // Calls `callback` each time the slot becomes free (nobody holds it and
  // nobody waits for it).
  void on_free(std::function<void()> callback) { on_free_ = std::move(callback); }
  std::size_t waiting() const { return waiters_.size(); }
  std::size_t places_taken() const { return places_; }

 private:
  struct Waiter;
  void release();

  bool busy_ = false;
  bool shutting_down_ = false;
  std::size_t places_ = 0;
  std::function<void(bool)> stopper_;
  std::function<void()> on_free_;
  std::list<Waiter*> waiters_;
};

}  // namespace nimbrel::service
