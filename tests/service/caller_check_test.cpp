/*
 * Checks which uids a CallerCheck built from settings and the service's own uid admits, and the
 * exact refusal text it gives with and without a user name.
 */
#include "service/caller_check.h"

#include <gtest/gtest.h>

namespace nimbrel::service {
namespace {

TEST(CallerCheckTest, AdmitsOwnUserRootAndTheAllowedOnly) {
  Settings settings;
  settings.allow_users = {2000};
  const CallerCheck check(settings, 1000);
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

TEST(CallerCheckTest, RefusalNamesTheServicesUser) {
  const CallerCheck by_number(Settings{}, 4242);
  EXPECT_EQ(by_number.refusal(), "this service serves only the programs of its own user, uid 4242");
  // Relies on the machine's user database naming 65534 nobody and having no entry for 4242.
  const CallerCheck by_name(Settings{}, 65534);
  EXPECT_EQ(by_name.refusal(),
            "this service serves only the programs of its own user, nobody (uid 65534)");
}

}  // namespace
}  // namespace nimbrel::service
