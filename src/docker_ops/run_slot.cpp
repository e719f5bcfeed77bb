#include "docker_ops/run_slot.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace nimbrel::docker_ops {

RunSlot::Lease::~Lease() {
  // The stopper belongs to this holder's work; the next holder sets its own.
  if (slot_ != nullptr) slot_->stopper_ = nullptr;
}

void RunSlot::Lease::set_stopper(std::function<void(bool force)> stopper) {
  if (slot_ != nullptr) slot_->stopper_ = std::move(stopper);
}

asio::awaitable<RunSlot::Lease> RunSlot::acquire() {
  if (shutting_down_) throw boost::system::system_error(asio::error::operation_aborted);
  AsyncLock::Guard turn = co_await turns_.lock();
  co_return Lease(this, std::move(turn));
}

void RunSlot::shut_down(bool force) {
  shutting_down_ = true;
  turns_.fail_waiting();
  if (stopper_) stopper_(force);
}

}  // namespace nimbrel::docker_ops
