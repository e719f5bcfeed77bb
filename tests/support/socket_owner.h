#pragma once
// Sockets owned by another user, made in this process: the kernel records a
// socket's owner from the file-system uid of the thread that creates it, so
// a test (running as root) can hold connections of several users at once
// without a process per user.

#include <sys/types.h>

namespace nimbrel::support {

// While it lives, sockets this thread creates are owned by `uid`.
// REQUIRES: the process may change its file-system uid (root).
class SocketOwner {
 public:
  explicit SocketOwner(uid_t uid);
  ~SocketOwner();
  SocketOwner(const SocketOwner&) = delete;
  SocketOwner& operator=(const SocketOwner&) = delete;

 private:
  uid_t previous_;
};

}  // namespace nimbrel::support
