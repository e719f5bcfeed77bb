#pragma once
// Users by name or number, as the user database knows them.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/result.h"

namespace nimbrel {

// A user given as a name from the user database or as a number. Fails with a
// one-line message for a name nobody has.
Result<uid_t> resolve_user(std::string_view user);

// "name (uid N)", or "uid N" when the user database has no name for it.
std::string describe_user(uid_t uid);

}  // namespace nimbrel
