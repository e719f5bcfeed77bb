#pragma once
// What the frame is told by the application that runs it. The address is
// fixed, so the service is never reachable from another machine.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::frame {

inline constexpr std::string_view kHost = "127.0.0.1";
inline constexpr unsigned short kPort = 5001;

struct Settings {
  // Web origins admitted for cross-origin calls, compared with the Origin
  // header as exact texts. Empty: every request that carries Origin is refused.
  std::vector<std::string> allow_origins;
  // Users besides the service's own and root whose programs may call it.
  std::vector<uid_t> allow_users;
  // Serve every local user without asking the kernel who the caller is.
  bool allow_any_user = false;
};

}  // namespace nimbrel::frame
