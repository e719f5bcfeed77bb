#include "frame/wait_queue.h"

namespace nimbrel::frame {

WaitQueue::Ticket::~Ticket() {
  if (queue_ != nullptr) --queue_->out_;
}

WaitQueue::Ticket& WaitQueue::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    if (queue_ != nullptr) --queue_->out_;
    queue_ = other.queue_;
    other.queue_ = nullptr;
  }
  return *this;
}

std::optional<WaitQueue::Ticket> WaitQueue::take_ticket() {
  if (out_ >= capacity_) return std::nullopt;
  ++out_;
  return Ticket(this);
}

}  // namespace nimbrel::frame
