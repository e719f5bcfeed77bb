#pragma once
// Who may call the service: programs of its own user, of root, and of the
// users the operator allows. Access to docker is as good as root, so another
// local user must not get it through this service.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <vector>

#include "frame/settings.h"

namespace nimbrel::frame {

// Stands for a caller whose uid the kernel could not tell; (uid_t)-1 is no
// user's.
inline constexpr uid_t kUnknownOwner = static_cast<uid_t>(-1);

// Who holds the other end of a connection, as far as the service asked.
struct Caller {
  bool admitted = false;
  // The uid the connection counts under for the per-user bound: its owner's,
  // or kUnknownOwner. nullopt when nobody was asked (allow_any_user).
  std::optional<uid_t> owner;
};

class CallerCheck {
 public:
  // `own` is the user the service runs as; `unmapped`, when set, is the uid
  // the kernel reports for every user this process's user namespace does not
  // map (see unmapped_uid()), which is never admitted: it may be anyone.
  CallerCheck(const Settings& settings, uid_t own, std::optional<uid_t> unmapped);

  // True when a program of `uid` may call.
  bool admits(uid_t uid) const;

  // Who the connection's client is and whether it may call: asks the kernel
  // who owns the client's socket (one netlink round trip, on the loop). When
  // the kernel cannot tell, the caller is not admitted. With allow_any_user
  // nobody is asked and every caller is admitted.
  boost::asio::awaitable<Caller> identify(boost::asio::ip::tcp::socket& accepted) const;

  // The 403 detail for everyone else. It names the service's user and says
  // nothing of the caller.
  const std::string& refusal() const { return refusal_; }

 private:
  bool any_user_;
  std::optional<uid_t> unmapped_;
  std::vector<uid_t> allowed_;
  std::string refusal_;
};

}  // namespace nimbrel::frame
