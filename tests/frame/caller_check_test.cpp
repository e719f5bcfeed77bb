#include "frame/caller_check.h"

#include <gtest/gtest.h>

namespace nimbrel::frame {
namespace {

TEST(CallerCheckTest, AdmitsOwnUserRootAndTheAllowedOnly) {
  Settings settings;
  settings.allow_users = {2000};
  const CallerCheck check(settings, 1000, std::nullopt);
  struct Case {
    uid_t uid;
    bool admitted;
  };
  const Case cases[] = {{1000, true}, {0, true}, {2000, true}, {1001, false}, {65534, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_EQ(check.admits(c.uid), c.admitted);
  }
}

TEST(CallerCheckTest, UnmappedUidIsNeverAdmittedEvenWhenAllowed) {
  // In a user namespace that maps only the service's own user, root and
  // every other user read as the overflow uid: admitting it would admit all.
  Settings settings;
  settings.allow_users = {65534};
  const CallerCheck check(settings, 1000, 65534);
  EXPECT_FALSE(check.admits(65534));
  EXPECT_TRUE(check.admits(1000));
}

TEST(CallerCheckTest, RefusalNamesTheServicesUser) {
  const CallerCheck by_number(Settings{}, 4242, std::nullopt);
  EXPECT_EQ(by_number.refusal(), "this service serves only the programs of its own user, uid 4242");
  const CallerCheck by_name(Settings{}, 65534, std::nullopt);
  EXPECT_EQ(by_name.refusal(),
            "this service serves only the programs of its own user, nobody (uid 65534)");
}

}  // namespace
}  // namespace nimbrel::frame
