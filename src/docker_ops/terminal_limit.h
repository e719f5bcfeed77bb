#pragma once
// A bound on the terminals, which run beside the one-at-a-time slot: each
// may stay open for hours, so they neither take the slot nor wait for it,
// and only so many may be open at once. Single-threaded by design.

#include <cstddef>
#include <optional>
#include <utility>

#include "util/shutdown_roster.h"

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

    // What the service's stop does to the terminal (see
    // ShutdownRoster::Entry::set_stopper).
    void set_stopper(ShutdownRoster::Stopper stopper) {
      on_roster_.set_stopper(std::move(stopper));
    }

   private:
    friend class TerminalLimit;
    Lease(TerminalLimit* limit, ShutdownRoster::Entry on_roster)
        : limit_(limit), on_roster_(std::move(on_roster)) {}
    TerminalLimit* limit_;
    ShutdownRoster::Entry on_roster_;
  };

  // Each open terminal is on `roster`.
  // REQUIRES: `roster` outlives the limit.
  TerminalLimit(std::size_t capacity, ShutdownRoster& roster)
      : capacity_(capacity), roster_(roster) {}
  TerminalLimit(const TerminalLimit&) = delete;
  TerminalLimit& operator=(const TerminalLimit&) = delete;

  // A lease, or nullopt when `capacity` terminals are open or the roster is
  // stopping.
  std::optional<Lease> try_open();

  std::size_t open() const { return open_; }
  std::size_t capacity() const { return capacity_; }
  bool shutting_down() const { return roster_.stopping(); }

 private:
  std::size_t capacity_;
  ShutdownRoster& roster_;
  std::size_t open_ = 0;
};

}  // namespace nimbrel::docker_ops
