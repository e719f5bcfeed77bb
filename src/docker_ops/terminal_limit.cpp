#include "docker_ops/terminal_limit.h"

namespace nimbrel::docker_ops {

TerminalLimit::Lease::Lease(Lease&& other) noexcept
    : limit_(other.limit_), on_roster_(std::move(other.on_roster_)) {
  other.limit_ = nullptr;
}

TerminalLimit::Lease::~Lease() {
  if (limit_ != nullptr) --limit_->open_;
}

std::optional<TerminalLimit::Lease> TerminalLimit::try_open() {
  if (roster_.stopping() || open_ >= capacity_) return std::nullopt;
  ++open_;
  return Lease(this, roster_.enrol());
}

}  // namespace nimbrel::docker_ops
