#pragma once
// The keep-alive connections waiting for their next request, in the order
// they fell idle, so that a new connection at a cap can take the place of the
// one that has been unused longest.

#include <sys/types.h>

#include <boost/intrusive/list.hpp>
#include <optional>
#include <unordered_map>

namespace nimbrel::frame {

class IdleConnections {
 public:
  // A connection as the list knows it.
  class Member {
   public:
    // Closes the connection at once, its places among the open ones freed,
    // unless a request has begun on it after all (bytes have come that it has
    // not read yet). Says whether it closed.
    virtual bool close_idle() = 0;

   protected:
    Member() = default;
    ~Member() = default;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   private:
    friend class IdleConnections;
    // Links of the connection itself, so that falling idle and waking up,
    // once per kept-alive request, allocate nothing.
    using Hook = boost::intrusive::list_member_hook<
        boost::intrusive::link_mode<boost::intrusive::safe_link>>;
    Hook in_all_;
    Hook in_owners_;
    uid_t owner_ = 0;
  };

  // `member` is idle from now on: the last in line to be closed. `owner` is
  // the uid it counts under, when the service asks.
  // REQUIRES: `member` is not listed, and calls remove() before it goes.
  void add(Member& member, std::optional<uid_t> owner);
  // `member` is not idle any more (a request has begun, or it closes).
  // Nothing when it is not listed.
  void remove(Member& member);

  // Takes the longest-idle connection (of any user, or of `owner`) off the
  // list and closes it; past one that turns out busy, the next. False when
  // none was closed.
  bool close_longest_idle();
  bool close_longest_idle_of(uid_t owner);

 private:
  template <Member::Hook Member::*hook>
  using List = boost::intrusive::list<Member, boost::intrusive::member_hook<Member, Member::Hook, hook>,
                                      boost::intrusive::constant_time_size<false>>;
  // Closes the first of `list` that is still idle, taking each one tried off
  // the lists.
  template <typename IdleList>
  bool close_first(IdleList& list);

  List<&Member::in_all_> all_;
  // A user's list stays once made (empty while none of theirs is idle): there
  // are only as many as users who have called.
  std::unordered_map<uid_t, List<&Member::in_owners_>> by_owner_;
};

}  // namespace nimbrel::frame
