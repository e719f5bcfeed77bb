#pragma once
// The one list a shutdown walks: each piece of work that must end when the
// service stops (a running command, an open terminal, the requests waiting
// for their turn) is on it while it lasts. A stop asks each of them once to
// end; how the work ends, and when it is killed if it does not, is the work's
// own business, so that one grace period, kept in one place, decides it.
// Single-threaded by design.

#include <cstddef>
#include <functional>
#include <list>

namespace nimbrel {

class ShutdownRoster {
 public:
  // Starts the end of one piece of work, and returns: it never waits for the
  // end and never destroys an entry.
  using Stopper = std::function<void()>;

  // A piece of work's place on the roster; destruction takes it off.
  class Entry {
   public:
    Entry(Entry&& other) noexcept : roster_(other.roster_), place_(other.place_) {
      other.roster_ = nullptr;
    }
    Entry& operator=(Entry&&) = delete;
    Entry(const Entry&) = delete;
    ~Entry();

    // What a stop does to this work; replaces the stopper given before. An
    // entry is asked once: by stop() if it has a stopper then, else as soon
    // as it is given one (at once, here), so work that began just before the
    // stop still ends.
    void set_stopper(Stopper stopper);

   private:
    friend class ShutdownRoster;
    struct Place {
      Stopper stopper;
      bool asked = false;
    };
    Entry(ShutdownRoster* roster, std::list<Place>::iterator place)
        : roster_(roster), place_(place) {}
    ShutdownRoster* roster_;
    std::list<Place>::iterator place_;
  };

  ShutdownRoster() = default;
  ShutdownRoster(const ShutdownRoster&) = delete;
  ShutdownRoster& operator=(const ShutdownRoster&) = delete;

  // A place for a piece of work, with no stopper yet.
  // REQUIRES: the roster outlives the entry.
  Entry enrol();

  // Asks every entry that has a stopper and has not been asked yet, in the
  // order they enrolled. Only the first call does anything.
  void stop();

  bool stopping() const { return stopping_; }
  std::size_t size() const { return places_.size(); }

 private:
  bool stopping_ = false;
  std::list<Entry::Place> places_;
};

}  // namespace nimbrel
