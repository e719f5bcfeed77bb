#include "docker_ops/run_slot.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace nimbrel::docker_ops {

RunSlot::RunSlot(ShutdownRoster& roster) : roster_(roster), waiters_on_roster_(roster.enrol()) {
  // A stopping service starts no more docker: whoever waits is turned away.
  waiters_on_roster_.set_stopper([this] { turns_.fail_waiting(); });
}

asio::awaitable<RunSlot::Lease> RunSlot::acquire() {
  if (roster_.stopping()) throw boost::system::system_error(asio::error::operation_aborted);
  AsyncLock::Guard turn = co_await turns_.lock();
  // Given the turn just as the stop came: no docker starts after it.
  if (roster_.stopping()) throw boost::system::system_error(asio::error::operation_aborted);
  co_return Lease(std::move(turn), roster_.enrol());
}

}  // namespace nimbrel::docker_ops
