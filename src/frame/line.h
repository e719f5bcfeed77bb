#pragma once
// A bounded line of requests for a route whose handler waits its turn. A
// request takes a place as soon as its header has arrived, before its body is
// read, and holds it until its reply has gone out, so the bound also caps the
// memory that waiting bodies hold. Single-threaded by design.

#include <cstddef>
#include <optional>

namespace nimbrel::frame {

class Line {
 public:
  // A request's place in the line. Releasing it (by destruction) makes room
  // for another.
  class Place {
   public:
    Place(Place&& other) noexcept : line_(other.line_) { other.line_ = nullptr; }
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    ~Place();

   private:
    friend class Line;
    explicit Place(Line* line) : line_(line) {}
    Line* line_;
  };

  explicit Line(std::size_t capacity) : capacity_(capacity) {}
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // A place, or nullopt when `capacity` places are taken: the caller is
  // refused at once instead of waiting.
  std::optional<Place> take_place();

  std::size_t places_taken() const { return taken_; }

 private:
  std::size_t capacity_;
  std::size_t taken_ = 0;
};

}  // namespace nimbrel::frame
