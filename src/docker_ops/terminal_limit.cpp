#include "docker_ops/terminal_limit.h"

namespace nimbrel::docker_ops {

TerminalLimit::Lease::Lease(Lease&& other) noexcept : limit_(other.limit_), entry_(other.entry_) {
  other.limit_ = nullptr;
}

TerminalLimit::Lease::~Lease() {
  if (limit_ != nullptr) limit_->entries_.erase(entry_);
}

void TerminalLimit::Lease::set_stopper(std::function<void(bool force)> stopper) {
  if (limit_ != nullptr) entry_->stopper = std::move(stopper);
}

std::optional<TerminalLimit::Lease> TerminalLimit::try_open() {
  if (shutting_down_ || entries_.size() >= capacity_) return std::nullopt;
  return Lease(this, entries_.insert(entries_.end(), Lease::Entry{}));
}

void TerminalLimit::shut_down(bool force) {
  shutting_down_ = true;
  for (const auto& entry : entries_) {
    if (entry.stopper) entry.stopper(force);
  }
}

}  // namespace nimbrel::docker_ops
