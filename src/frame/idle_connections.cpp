#include "frame/idle_connections.h"

namespace nimbrel::frame {

void IdleConnections::add(Member& member, std::optional<uid_t> owner) {
  all_.push_back(member);
  if (owner) {
    member.owner_ = *owner;
    by_owner_[*owner].push_back(member);
  }
}

void IdleConnections::remove(Member& member) {
  if (member.in_all_.is_linked()) all_.erase(all_.iterator_to(member));
  if (member.in_owners_.is_linked()) {
    auto& owners = by_owner_.at(member.owner_);
    owners.erase(owners.iterator_to(member));
  }
}

template <typename IdleList>
bool IdleConnections::close_first(IdleList& list) {
  while (!list.empty()) {
    Member& longest = list.front();
    remove(longest);
    if (longest.close_idle()) return true;
  }
  return false;
}

bool IdleConnections::close_longest_idle() { return close_first(all_); }

bool IdleConnections::close_longest_idle_of(uid_t owner) {
  const auto owners = by_owner_.find(owner);
  return owners != by_owner_.end() && close_first(owners->second);
}

}  // namespace nimbrel::frame
