/*
 * Exercises check_origin on single origins and parse_command_line on whole argument arrays. Both
 * return a result that either is ok or carries an error text, so the tests look at ok() before
 * they use the value or the error. The user cases also depend on the user database of the machine
 * that runs them.
 */
#include "service/settings.h"

#include <gtest/gtest.h>

namespace nimbrel::service {
namespace {

TEST(SettingsTest, OriginsAreCheckedAsBrowsersSendThem) {
  struct Case {
    const char* origin;
    bool accepted;
  };
  // An accepted origin is a scheme, a host and an optional port with nothing after them, so even a
  // lone trailing slash is refused. Port 65535 is the last that passes; 0 and 70000 fall outside
  // the range.
  const Case cases[] = {
      {"http://localhost:3000", true},
      {"https://app.example", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:3000", true},
      {"http://localhost:65535", true},
      {"http://localhost:3000/", false},
      {"http://localhost:3000/app", false},
      {"*", false},
      {"null", false},
      {"localhost:3000", false},
      {"ftp://localhost", false},
      {"http://", false},
      {"http://:3000", false},
      {"http://localhost:", false},
      {"http://localhost:0", false},
      {"http://localhost:70000", false},
      {"http://localhost:30a0", false},
      {"http://local host", false},
      {"http://localhost?x=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const auto result = check_origin(c.origin);
    EXPECT_EQ(result.ok(), c.accepted);
    if (!result.ok()) EXPECT_NE(result.error().find(c.origin), std::string::npos);
  }
}

TEST(SettingsTest, CommandLineCollectsRepeatedOrigins) {
  const char* argv[] = {"nimbrel", "--allow-origin", "http://localhost:3000", "--allow-origin",
                        "https://app.example"};
  const auto parsed = parse_command_line(5, argv);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->action, CommandLine::Action::kServe);
  EXPECT_EQ(parsed->settings.allow_origins,
            (std::vector<std::string>{"http://localhost:3000", "https://app.example"}));
}

TEST(SettingsTest, NoOriginsMeansTheEmptyList) {
  const char* argv[] = {"nimbrel"};
  const auto parsed = parse_command_line(1, argv);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->settings.allow_origins.empty());
}

TEST(SettingsTest, AllowedUsersAreResolvedByNameOrNumber) {
  const char* argv[] = {"nimbrel", "--allow-user", "nobody", "--allow-user", "1234",
                        "--allow-user", "root"};
  const auto parsed = parse_command_line(7, argv);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // Names and numbers share one list in command-line order: nobody becomes 65534, 1234 stays, root
  // becomes 0.
  EXPECT_EQ(parsed->settings.allow_users, (std::vector<uid_t>{65534, 1234, 0}));
  EXPECT_FALSE(parsed->settings.allow_any_user);

  const char* any[] = {"nimbrel", "--allow-any-user"};
  const auto unchecked = parse_command_line(2, any);
  ASSERT_TRUE(unchecked.ok()) << unchecked.error();
  EXPECT_TRUE(unchecked->settings.allow_any_user);
}

TEST(SettingsTest, BadArgumentsFailWithOneLine) {
  // 4294967295 fits in 32 bits but equals (uid_t)-1, which calls such as chown take as "leave
  // unchanged", not as a user; 99999999999 does not fit at all.
  const std::vector<std::vector<const char*>> cases = {
      {"nimbrel", "--allow-origin", "http://localhost:3000/"},
      {"nimbrel", "--allow-origin"},
      {"nimbrel", "--port", "80"},
      {"nimbrel", "extra"},
      {"nimbrel", "--allow-user", "no-such-user-here"},
      {"nimbrel", "--allow-user", ""},
      {"nimbrel", "--allow-user", "4294967295"},
      {"nimbrel", "--allow-user", "99999999999"},
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(argv.back());
    const auto parsed = parse_command_line(static_cast<int>(argv.size()), argv.data());
    // ASSERT stops the test here, because the next line reads an error that only a failed result
    // has.
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace nimbrel::service
