#include "socket_owner.h"

#include <sys/fsuid.h>

#include <stdexcept>
#include <string>

namespace nimbrel::support {

// setfsuid() changes the calling thread only, and reports failure only by
// leaving the uid unchanged: the second call reads back what the first set.
SocketOwner::SocketOwner(uid_t uid) : previous_(static_cast<uid_t>(::setfsuid(uid))) {
  if (static_cast<uid_t>(::setfsuid(uid)) != uid) {
    ::setfsuid(previous_);
    throw std::runtime_error("cannot make sockets as uid " + std::to_string(uid));
  }
}

SocketOwner::~SocketOwner() { ::setfsuid(previous_); }

}  // namespace nimbrel::support
