#include "frame/idle_connections.h"

namespace nimbrel::frame {

void IdleConnections::add(Member& member, std::optional<uid_t> owner) {
  member.in_all_ = all_.insert(all_.end(), &member);
  if (owner) {
    std::list<Member*>& owners = by_owner_[*owner];
    member.owner_ = *owner;
    member.in_owners_ = owners.insert(owners.end(), &member);
  }
}

void IdleConnections::remove(Member& member) {
  if (member.in_all_) all_.erase(*member.in_all_);
  member.in_all_.reset();
  if (member.in_owners_) {
    const auto owners = by_owner_.find(member.owner_);
    owners->second.erase(*member.in_owners_);
    if (owners->second.empty()) by_owner_.erase(owners);
  }
  member.in_owners_.reset();
}

bool IdleConnections::close_longest_idle() {
  while (!all_.empty()) {
    Member* longest = all_.front();
    remove(*longest);
    if (longest->close_idle()) return true;
  }
  return false;
}

bool IdleConnections::close_longest_idle_of(uid_t owner) {
  for (auto owners = by_owner_.find(owner); owners != by_owner_.end();
       owners = by_owner_.find(owner)) {
    Member* longest = owners->second.front();
    remove(*longest);
    if (longest->close_idle()) return true;
  }
  return false;
}

}  // namespace nimbrel::frame
