#include "docker_ops/session_limit.h"

namespace nimbrel::docker_ops {

SessionLimit::Lease::Lease(Lease&& other) noexcept : limit_(other.limit_), entry_(other.entry_) {
  other.limit_ = nullptr;
}

SessionLimit::Lease::~Lease() {
  if (limit_ != nullptr) limit_->entries_.erase(entry_);
}

void SessionLimit::Lease::set_stopper(std::function<void(bool force)> stopper) {
  if (limit_ != nullptr) entry_->stopper = std::move(stopper);
}

std::optional<SessionLimit::Lease> SessionLimit::try_open() {
  if (shutting_down_ || entries_.size() >= capacity_) return std::nullopt;
  return Lease(this, entries_.insert(entries_.end(), Lease::Entry{}));
}

void SessionLimit::shut_down(bool force) {
  shutting_down_ = true;
  for (const auto& entry : entries_) {
    if (entry.stopper) entry.stopper(force);
  }
}

}  // namespace nimbrel::docker_ops
