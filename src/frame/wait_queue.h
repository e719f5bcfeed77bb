#pragma once
// A bounded queue of requests for the routes whose handlers wait their turn.
// A request takes a ticket as soon as its header has arrived, before its body
// is read, and holds it until its reply has gone out, so the bound also caps
// the memory that waiting bodies hold. Single-threaded by design.

#include <cstddef>
#include <optional>

namespace nimbrel::frame {

class WaitQueue {
 public:
  // A request's place in the queue. Releasing it (by destruction) makes room
  // for another.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : queue_(other.queue_) { other.queue_ = nullptr; }
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    ~Ticket();

   private:
    friend class WaitQueue;
    explicit Ticket(WaitQueue* queue) : queue_(queue) {}
    WaitQueue* queue_;
  };

  explicit WaitQueue(std::size_t capacity) : capacity_(capacity) {}
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // A ticket, or nullopt when `capacity` tickets are out: the caller is
  // refused at once instead of waiting.
  std::optional<Ticket> take_ticket();

  std::size_t capacity() const { return capacity_; }
  std::size_t tickets_out() const { return out_; }

 private:
  std::size_t capacity_;
  std::size_t out_ = 0;
};

}  // namespace nimbrel::frame
