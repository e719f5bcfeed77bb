#include "frame/line.h"

namespace nimbrel::frame {

Line::Place::~Place() {
  if (line_ != nullptr) --line_->taken_;
}

Line::Place& Line::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    if (line_ != nullptr) --line_->taken_;
    line_ = other.line_;
    other.line_ = nullptr;
  }
  return *this;
}

std::optional<Line::Place> Line::take_place() {
  if (taken_ >= capacity_) return std::nullopt;
  ++taken_;
  return Place(this);
}

}  // namespace nimbrel::frame
