#include "util/users.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "util/posix_error.h"

namespace nimbrel {
namespace {

// The user database entry for a name (when `name` is set) or a uid; `found`
// false when there is none, with `error` set when the lookup itself failed.
struct PasswdEntry {
  bool found = false;
  uid_t uid = 0;
  std::string name;
  int error = 0;
};

PasswdEntry look_up(const char* name, const uid_t* uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* result = nullptr;
  int error = 0;
  for (;;) {
    error = name != nullptr ? getpwnam_r(name, &entry, buffer.data(), buffer.size(), &result)
                            : getpwuid_r(*uid, &entry, buffer.data(), buffer.size(), &result);
    if (error != ERANGE || buffer.size() > (1U << 20)) break;
    buffer.resize(buffer.size() * 2);
  }
  PasswdEntry found;
  if (result == nullptr) {
    found.error = error;
    return found;
  }
  found.found = true;
  found.uid = result->pw_uid;
  found.name = result->pw_name;
  return found;
}

}  // namespace

Result<uid_t> resolve_user(std::string_view user) {
  if (user.empty()) return Failure{"--allow-user needs a user name or uid", FailureKind::kBadInput};
  if (std::all_of(user.begin(), user.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uid_t uid = 0;
    const auto [end, ec] = std::from_chars(user.data(), user.data() + user.size(), uid);
    // (uid_t)-1 means "no user" to the kernel's calls and is never an owner.
    if (ec != std::errc() || end != user.data() + user.size() || uid == static_cast<uid_t>(-1)) {
      return Failure{"invalid uid \"" + std::string(user) + "\"", FailureKind::kBadInput};
    }
    return uid;
  }
  const std::string name(user);
  const PasswdEntry entry = look_up(name.c_str(), nullptr);
  if (entry.found) return entry.uid;
  if (entry.error != 0 && entry.error != ENOENT && entry.error != ESRCH) {
    return Failure{posix_error("cannot look up user \"" + name + "\"", entry.error)};
  }
  return Failure{"unknown user \"" + name + "\"", FailureKind::kBadInput};
}

std::string describe_user(uid_t uid) {
  const PasswdEntry entry = look_up(nullptr, &uid);
  if (!entry.found) return "uid " + std::to_string(uid);
  return entry.name + " (uid " + std::to_string(uid) + ")";
}

}  // namespace nimbrel
