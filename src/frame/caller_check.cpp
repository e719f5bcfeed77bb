#include "frame/caller_check.h"

#include <algorithm>

#include "frame/peer_user.h"
#include "util/users.h"

namespace nimbrel::frame {

CallerCheck::CallerCheck(const Settings& settings, uid_t own, std::optional<uid_t> unmapped)
    : any_user_(settings.allow_any_user),
      unmapped_(unmapped),
      allowed_(settings.allow_users),
      refusal_("this service serves only the programs of its own user, " + describe_user(own)) {
  allowed_.push_back(own);
  allowed_.push_back(0);
}

bool CallerCheck::admits(uid_t uid) const {
  if (unmapped_ && uid == *unmapped_) return false;
  return std::find(allowed_.begin(), allowed_.end(), uid) != allowed_.end();
}

boost::asio::awaitable<Caller> CallerCheck::identify(boost::asio::ip::tcp::socket& accepted) const {
  if (any_user_) co_return Caller{true, std::nullopt};
  const auto owner = co_await find_peer_user(accepted);
  if (!owner) co_return Caller{false, kUnknownOwner};
  co_return Caller{admits(*owner), *owner};
}

}  // namespace nimbrel::frame
