#pragma once
// A bound on the terminals, which run beside the one-at-a-time slot: each
// may stay open for hours, so they neither take the slot nor wait for it,
// and only so many may be open at once. Single-threaded by design.

#include <cstddef>
#include <functional>
#include <list>
#include <optional>

namespace nimbrel::docker_ops {

class TerminalLimit {
 public:
  // Holding a lease is the right to keep one terminal open; destruction gives
  // it back.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

    // What to do to the terminal when the service shuts down: called with
    // force false first, then true if the terminal has not ended in time.
    // REQUIRES: the stopper only starts the end; it never destroys a lease.
    void set_stopper(std::function<void(bool force)> stopper);

   private:
    friend class TerminalLimit;
    struct Entry {
      std::function<void(bool)> stopper;
    };
    Lease(TerminalLimit* limit, std::list<Entry>::iterator entry) : limit_(limit), entry_(entry) {}
    TerminalLimit* limit_;
    std::list<Entry>::iterator entry_;
  };

  explicit TerminalLimit(std::size_t capacity) : capacity_(capacity) {}
  TerminalLimit(const TerminalLimit&) = delete;
  TerminalLimit& operator=(const TerminalLimit&) = delete;

  // A lease, or nullopt when `capacity` terminals are open or shut_down() has
  // been called.
  std::optional<Lease> try_open();

  // For shutdown: refuses every later try_open() and asks each open terminal's
  // stopper to end it (gently unless `force`).
  void shut_down(bool force);

  std::size_t open() const { return entries_.size(); }
  std::size_t capacity() const { return capacity_; }
  bool shutting_down() const { return shutting_down_; }

 private:
  std::size_t capacity_;
  bool shutting_down_ = false;
  std::list<Lease::Entry> entries_;
};

}  // namespace nimbrel::docker_ops
